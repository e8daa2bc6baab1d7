// The system's own process table on this machine: a server and its client made here, in this
// process, are found as the kernel knows them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/processes/client_process_finder.h"
#include "platform/processes/process_table.h"
#include "util/unique_fd.h"

namespace tavrin::processes {
namespace {

namespace fs = std::filesystem;

// One input of the NSpid parser with its expected result; std::nullopt means the whole text is
// refused, not that an empty list comes back.
struct LinkCase {
    const char* text;
    std::optional<std::vector<pid_t>> pids;
};

TEST(NamespacePidsTest, ReadsTheNSpidLine) {
    // The numbers keep the order of the text, so 4711 and 2 come back as {4711, 2}. One bad entry
    // refuses everything: "12x" does not pass as 12, and 0 is refused although it is a number.
    const LinkCase cases[] = {
        {"\t4711\t2", std::vector<pid_t>{4711, 2}},
        {"\t300", std::vector<pid_t>{300}},
        {"", std::nullopt},
        {"\t12x", std::nullopt},
        {"\t0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apps::parseNamespacePids(c.text), c.pids) << c.text;
    }
}

// Both the prefix and the digits count: "pipe:[4711]" has the same shape and number but is no
// socket, and empty brackets hold no inode.
TEST(SocketInodeTest, ReadsOnlySocketLinks) {
    EXPECT_EQ(apps::socketInodeOfLink("socket:[4711]"), 4711u);
    EXPECT_EQ(apps::socketInodeOfLink("pipe:[4711]"), std::nullopt);
    EXPECT_EQ(apps::socketInodeOfLink("socket:[]"), std::nullopt);
    EXPECT_EQ(apps::socketInodeOfLink("/dev/null"), std::nullopt);
}

TEST(ProcNetUnixTest, ReadsInodesPathsAndListeners) {
    // Eight rows below the header, of which five survive. The 00010000 flag marks a listener, the
    // inode may be padded with spaces, the path may be absent or contain spaces. Dropped are the
    // row whose flags are not hexadecimal, the one that ends before its inode, and the last one,
    // which has no newline and so may be cut off mid-path.
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 235757 /run/user/1000/pulse/native\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 235762 /run/user/1000/pulse/native\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03   812\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 99 @/tmp/.X11-unix/X0\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 4711 /tmp/a path with spaces\n"
        "0000000000000000: 00000003 00000000 0000zz00 0001 03 4712 /bad/flags\n"
        "0000000000000000: 00000003 00000000 00000000 0001\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 4713 /cut/short";
    // The surviving rows in table order. The peer is 0 throughout because this text format has no
    // column for it.
    const std::vector<UnixSocket> sockets = {
        {235757, 0, true, "/run/user/1000/pulse/native"},
        {235762, 0, false, "/run/user/1000/pulse/native"},
        {812, 0, false, ""},
        {99, 0, true, "@/tmp/.X11-unix/X0"},
        {4711, 0, false, "/tmp/a path with spaces"},
    };
    const auto parsed = parseProcNetUnix(table);
    // Must stop the test on a mismatch, since the loop indexes both lists by the expected size.
    ASSERT_EQ(parsed.size(), sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        EXPECT_EQ(parsed[i].inode, sockets[i].inode) << i;
        EXPECT_EQ(parsed[i].peer, 0u) << i;
        EXPECT_EQ(parsed[i].listening, sockets[i].listening) << i;
        EXPECT_EQ(parsed[i].path, sockets[i].path) << i;
    }
}

// A listening Unix socket in a fresh temporary directory, with one client already connected and
// accepted, all held by this process. The descriptors stay open as long as the object lives, so
// the kernel keeps listing both ends.
class ServerSocket {
  public:
    ServerSocket() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-socket.XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
        dir_ = ::mkdtemp(pattern.data());
        path_ = dir_ + "/native";
        address_.sun_family = AF_UNIX;
        // copy() adds no terminator; the limit leaves the last byte alone, and the zeroed address_
        // ends the path.
        path_.copy(address_.sun_path, sizeof(address_.sun_path) - 1);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener_.get(), address(), sizeof(address_)), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        client_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Returns once the connection is queued in the listener's backlog, so the same thread can
        // connect first and accept afterwards.
        EXPECT_EQ(::connect(client_.get(), address(), sizeof(address_)), 0);
        accepted_.push_back(accept());
    }
    ~ServerSocket() {
        std::error_code error;
        // Closing a bound socket leaves its file behind, so the directory goes with everything in
        // it; the error_code overload keeps a failure from throwing out of the destructor.
        fs::remove_all(dir_, error);
    }
    const std::string& path() const { return path_; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    // Accepts the next connection and keeps it; the inode of its end here.
    std::uint64_t acceptNext() {
        accepted_.push_back(accept());
        struct stat info {};
        EXPECT_EQ(::fstat(accepted_.back().get(), &info), 0);
        // For a socket descriptor, st_ino is the number that the kernel's socket tables and the
        // socket:[...] links show.
        return info.st_ino;
    }

  private:
    // Takes the oldest waiting connection. The constructor uses this for client_, so a later
    // acceptNext() gets whoever connected after that.
    UniqueFd accept() {
        UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.valid());
        return accepted;
    }

    std::string dir_;
    std::string path_;
    sockaddr_un address_{};
    UniqueFd listener_;
    UniqueFd client_;
    std::vector<UniqueFd> accepted_;
};

TEST(SystemProcessTableTest, FindsTheClientOfAServerByItsConnection) {
    ServerSocket server;
    SystemProcessTable table;
    const auto sockets = table.unixSockets();
    ASSERT_TRUE(sockets.has_value()) << "no socket diagnostics";
    const auto listening = std::count_if(sockets->begin(), sockets->end(), [&](const UnixSocket& s) {
        return s.listening && s.path == server.path();
    });
    // An accepted socket carries its listener's path, so only the flag tells the two apart; the
    // client's end was never bound and has no path to search for.
    const auto accepted = std::find_if(sockets->begin(), sockets->end(), [&](const UnixSocket& s) {
        return !s.listening && s.path == server.path();
    });
    EXPECT_EQ(listening, 1);
    ASSERT_NE(accepted, sockets->end());
    const auto held = table.socketInodes(::getpid());
    ASSERT_TRUE(held.has_value());
    // The peer of the accepted end is the client's inode, and client_ is open in this very
    // process.
    EXPECT_NE(std::find(held->begin(), held->end(), accepted->peer), held->end());
    EXPECT_EQ(table.namespacePids(::getpid()).value_or(std::vector<pid_t>{}).back(), ::getpid());

    // This process, as a Pulse-API client of that server, is found as itself.
    ClientProcessFinder finder(table);
    PulseClientClaim client;
    client.id = 7;
    client.claim.statedPid = ::getpid();
    // The server is given by its socket path alone here, without a PID.
    const auto found = finder.pulseClients(PulseEndpoint{std::nullopt, {server.path()}}, {client});
    EXPECT_EQ(found, (std::map<std::uint32_t, pid_t>{{7, ::getpid()}}));
}

// A client in a network namespace of its own (as a Flatpak app without network access runs): its
// connection is made in there, both ends, and only that namespace's table lists the server's end.
TEST(SystemProcessTableTest, FindsAClientInANetworkNamespaceOfItsOwnByItsNamespacesConnections) {
    ServerSocket server;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const UniqueFd readEnd(ready[0]);
    UniqueFd writeEnd(ready[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports one byte: 'u' if it got no namespace, 'c' if it could not connect, 'y'
        // once connected.
        char result = 'u';  // no namespace of its own
        if (::unshare(CLONE_NEWNET) == 0) {
            // Created after unshare() because a socket belongs to the network namespace it was
            // made in. The server is still reachable, as a socket with a path is looked up in the
            // file system, which both processes share.
            const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
            result = ::connect(client, server.address(), sizeof(sockaddr_un)) == 0 ? 'y' : 'c';
        }
        [[maybe_unused]] const auto written = ::write(writeEnd.get(), &result, 1);
        ::pause();
        ::_exit(0);
    }
    // With our copy of the write end closed, a child that dies before reporting makes the read
    // below return 0 instead of blocking forever.
    writeEnd.reset();
    // Ended with the test, however it ends.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop(&child, [](const pid_t* pid) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    });
    char result = 0;
    // Also waits for the child: after this byte its namespace and connection exist, so the accept
    // and the table reads below do not race with it.
    ASSERT_EQ(::read(readEnd.get(), &result, 1), 1);
    if (result == 'u') {
        GTEST_SKIP() << "no network namespace can be made here (needs root)";
    }
    ASSERT_EQ(result, 'y') << "the child could not connect from its network namespace";
    const std::uint64_t accepted = server.acceptNext();

    SystemProcessTable table;
    const auto hostSockets = table.unixSockets();
    ASSERT_TRUE(hostSockets.has_value());
    // Although this process holds the accepted end, our own namespace's table must not list it.
    EXPECT_EQ(std::count_if(hostSockets->begin(), hostSockets->end(),
                            [&](const UnixSocket& s) { return s.inode == accepted; }),
              0);
    EXPECT_NE(table.networkNamespace(child), table.ownNetworkNamespace());
    const auto isolated = table.namespaceUnixSockets(child);
    ASSERT_TRUE(isolated.has_value());
    EXPECT_EQ(std::count_if(isolated->begin(), isolated->end(),
                            [&](const UnixSocket& s) {
                                return s.inode == accepted && !s.listening && s.path == server.path();
                            }),
              1);

    ClientProcessFinder finder(table);
    PulseClientClaim client;
    client.id = 7;
    client.claim.statedPid = child;
    // The server is given by PID this time, with no path: this process holds the accepted end,
    // whose inode appears only in the child's table.
    EXPECT_EQ(finder.pulseClients(PulseEndpoint{::getpid(), {}}, {client}),
              (std::map<std::uint32_t, pid_t>{{7, child}}));
}

}  // namespace
}  // namespace tavrin::processes
