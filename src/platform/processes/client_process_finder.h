#pragma once

// Which process on this machine an audio client is. A client states its own PID
// (application.process.id), but a sandboxed one (Flatpak, bubblewrap) states it as its own PID
// namespace numbers it: every Flatpak app is PID 2 or so. That number is never taken as it is:
//
// - A native PipeWire client has the kernel's credential for its connection (pipewire.sec.pid, in
//   the server's namespace, which is ours): it is that process, checked against what the client
//   states (the last PID of its NSpid line). When it states another process, that process is looked
//   for in the same PID namespace.
// - A Pulse-API client's server does not pass the credential on. Its connection does tell: the
//   server's accepted sockets carry the path it listens on, their peers are the clients' sockets,
//   and /proc says which processes hold those. A client is the one process holding such a
//   connection whose namespace PID, sandbox (the app ID the server found for the peer) and
//   executable agree with what the client states; or, for a client that speaks for another
//   process (a browser's audio process that names the browser), the process it names, when that
//   is an ancestor, in its own namespace, of the one process holding such a connection. A process
//   in a network namespace of its own (a Flatpak app without network access) has both ends of its
//   connection in there, out of this table's sight; that namespace still lists the server's ends,
//   so a process there whose namespace PID, sandbox and executable agree is the client while its
//   namespace has a connection free. When two processes fit, or a connection is held by no
//   process this table can see (a process of another PID namespace, or another user's), the
//   client is left without a process rather than given one that may be wrong. A client found
//   once keeps its process: a connection does not change hands, and a later twin is told apart
//   from it by the connection it leaves free.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"

namespace tavrin::processes {

// What a client says of itself, and what its server found out.
struct ClientClaim {
    std::optional<pid_t> statedPid;              // application.process.id: in the client's own namespace
    std::optional<pid_t> credentialPid;          // pipewire.sec.pid: the kernel's, for its connection
    std::optional<std::string> binary;           // application.process.binary: its executable's name
    std::optional<std::string> sandboxAppId;     // pipewire.access.portal.app_id: its Flatpak, by the server
    std::optional<std::string> sandboxInstance;  // pipewire.access.portal.instance_id
    // The server names the Flatpak of every peer it accepts (pipewire-pulse does): a client without
    // an app ID runs in none.
    bool serverNamesSandboxes = false;
};

// Where a Pulse-API server accepts its clients: the process that serves (its listening sockets
// tell the paths), and paths it is known to listen on.
struct PulseEndpoint {
    std::optional<pid_t> serverPid;
    std::vector<std::string> paths;
};

struct PulseClientClaim {
    std::uint32_t id = 0;
    ClientClaim claim;
    std::optional<pid_t> found;  // what an earlier look found: kept
};

class ClientProcessFinder {
  public:
    explicit ClientProcessFinder(ProcessTable& table) : table_(table) {}

    // A native PipeWire client's process; none when it cannot be told.
    std::optional<pid_t> nativeClient(const ClientClaim& claim);

    // The processes of a Pulse-API server's clients, by client ID: what was found before, and
    // whatever can be told now. A client left without a process whose every possible process runs
    // in one Flatpak is at least that Flatpak's: its app ID goes into `sandboxApps`, when given (a
    // server that names sandboxes itself has said so already).
    std::map<std::uint32_t, pid_t> pulseClients(const PulseEndpoint& server,
                                                const std::vector<PulseClientClaim>& clients,
                                                std::map<std::uint32_t, std::string>* sandboxApps = nullptr);

  private:
    // A process that no namespace hides from us and that runs the stated executable: the stated
    // PID itself, where nothing better tells.
    std::optional<pid_t> hostProcess(const ClientClaim& claim);
    // Whether the process's sandbox is the one the claim names.
    bool sandboxAgrees(pid_t pid, const ClientClaim& claim);
    // The ancestor of `pid`, in its own PID namespace, that is `stated` there.
    std::optional<pid_t> statedAncestor(pid_t pid, pid_t stated);

    ProcessTable& table_;
};

}  // namespace tavrin::processes
