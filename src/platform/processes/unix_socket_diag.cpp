/*
 * Builds lists of unix sockets from two sources that share the UnixSocket record. One path sends a
 * single netlink dump request and walks the replies, handing each message's trailing attributes to
 * a helper that fills in the path and peer. The other parses text the caller has already read, and
 * makes no system calls. The dump is all or nothing, returning no list on failure, while the
 * parser skips lines it cannot use and keeps the rest.
 */
#include "platform/processes/unix_socket_diag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/unique_fd.h"

namespace tavrin::processes {

namespace {

// The kernel's state numbers for sockets (shared with TCP's).
constexpr std::uint8_t kListening = 10;
// A dump that takes longer than this is given up: the answer would be stale anyway.
constexpr long kReceiveTimeoutUsec = 500'000;
// More sockets than this is no desktop's; the dump stops there.
constexpr std::size_t kMaxSockets = 1 << 20;
// The flag /proc/net/unix gives a listening socket (__SO_ACCEPTCON).
constexpr unsigned long kAcceptingConnections = 1UL << 16;

// `length` counts from the start of `message`, fixed part included, so offsets and bounds share
// one origin. An attribute that is absent leaves the socket's default in place.
void readAttributes(const unix_diag_msg* message, std::size_t length, UnixSocket& socket) {
    std::size_t offset = NLMSG_ALIGN(sizeof(unix_diag_msg));
    const auto* base = reinterpret_cast<const unsigned char*>(message);
    while (offset + sizeof(rtattr) <= length) {
        const auto* attribute = reinterpret_cast<const rtattr*>(base + offset);
        // A length below the attribute's own header could keep the offset from advancing, and one
        // past the end would read beyond the message. Whatever was filled in before stays.
        if (attribute->rta_len < sizeof(rtattr) || offset + attribute->rta_len > length) {
            return;
        }
        const auto* data = reinterpret_cast<const char*>(RTA_DATA(attribute));
        const std::size_t size = attribute->rta_len - RTA_LENGTH(0);
        if (attribute->rta_type == UNIX_DIAG_NAME && size > 0) {
            socket.path.assign(data, size);
            if (socket.path.front() == '\0') {
                socket.path.front() = '@';  // an abstract name: every byte counts
            } else if (const auto end = socket.path.find('\0'); end != std::string::npos) {
                socket.path.resize(end);  // bound with the whole address: a path ends at its NUL
            }
        } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, data, sizeof(peer));
            socket.peer = peer;
        }
        // rta_len leaves out the padding: an attribute of 9 bytes is followed by the next one 12
        // bytes on.
        offset += RTA_ALIGN(attribute->rta_len);
    }
}

}  // namespace

std::optional<std::vector<UnixSocket>> readUnixSockets() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) {
        return std::nullopt;
    }
    // A receive that runs out of time fails with EAGAIN, which the loop below turns into nullopt.
    const timeval timeout{0, kReceiveTimeoutUsec};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    // One bit per socket state, all set, so listening and connected sockets both come back.
    query.request.udiag_states = ~0u;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
        0) {
        return std::nullopt;
    }

    std::vector<UnixSocket> sockets;
    alignas(nlmsghdr) char buffer[32 * 1024];
    // The dump may span several datagrams, each holding several messages. Only NLMSG_DONE returns
    // the list, so a partial one is never taken for the whole table.
    while (true) {
        const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return std::nullopt;
        }
        auto remaining = static_cast<unsigned int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return sockets;
            }
            // The end marker is tested first, so a table of exactly kMaxSockets is still returned;
            // one message more gives up the dump.
            if (header->nlmsg_type == NLMSG_ERROR || sockets.size() >= kMaxSockets) {
                return std::nullopt;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                continue;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            UnixSocket socket;
            socket.inode = message->udiag_ino;
            socket.listening = message->udiag_state == kListening;
            readAttributes(message, header->nlmsg_len - NLMSG_LENGTH(0), socket);
            sockets.push_back(std::move(socket));
        }
    }
}

std::vector<UnixSocket> parseProcNetUnix(std::string_view text) {
    std::vector<UnixSocket> sockets;
    // Only whole lines: a read cut short at its limit leaves part of one behind.
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        // Both views point into the caller's text, and `end` counts from its current front, so the
        // line is cut out before the prefix goes.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // "Num: RefCount Protocol Flags Type St Inode[ Path]"; the header has no colon, and the
        // inode is padded with spaces.
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos) {
            continue;
        }
        line.remove_prefix(colon + 2);
        // Counted after "Num:", so index 2 is Flags and index 5 is Inode.
        std::array<std::string_view, 6> fields;
        bool complete = true;
        for (auto& field : fields) {
            const auto begin = line.find_first_not_of(' ');
            if (begin == std::string_view::npos) {
                complete = false;
                break;
            }
            line.remove_prefix(begin);
            // An unbound socket's line ends with its inode: find gives npos, and the minimum takes
            // the rest of the line.
            const auto stop = std::min(line.find(' '), line.size());
            field = line.substr(0, stop);
            line.remove_prefix(stop);
        }
        unsigned long flags = 0;
        UnixSocket socket;
        // Each number must fill its whole field. An inode too large for 64 bits leaves
        // socket.inode at 0, so the last test rejects it as well.
        if (!complete ||
            std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), flags, 16).ptr !=
                fields[2].data() + fields[2].size() ||
            std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), socket.inode).ptr !=
                fields[5].data() + fields[5].size() ||
            socket.inode == 0) {
            continue;
        }
        // Flags are hexadecimal: "00010000" is 65536, which is 1 << 16, so that socket listens.
        socket.listening = (flags & kAcceptingConnections) != 0;
        // Only the one separating space is dropped, so spaces within the path survive.
        if (line.starts_with(' ')) {
            socket.path = line.substr(1);  // an abstract name starts with '@' here too
        }
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

}  // namespace tavrin::processes
