#pragma once

// The kernel's table of unix sockets in this network namespace, through its socket diagnostics
// (NETLINK_SOCK_DIAG): each socket's inode, its peer's and the path it is bound to. A socket that a
// server accepted carries the path of the socket it listens on, so the clients of a server are the
// peers of its accepted sockets; the processes holding those are found in /proc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::processes {

struct UnixSocket {
    std::uint64_t inode = 0;
    std::uint64_t peer = 0;  // the other end's inode; 0 when not connected
    bool listening = false;
    std::string path;  // empty for an unbound socket; an abstract name starts with '@'
};

// One dump of the table; none when the kernel does not answer (no diagnostics, or a time limit).
std::optional<std::vector<UnixSocket>> readUnixSockets();

// The sockets of a network namespace from the text of a /proc/PID/net/unix, which tells no peers.
// A connection is made in the namespace of the socket that connects, both of its ends: a server
// outside sees its accepted ends only there, with the path it listens on. Lines that are cut short
// or malformed are passed over.
std::vector<UnixSocket> parseProcNetUnix(std::string_view text);

}  // namespace tavrin::processes
