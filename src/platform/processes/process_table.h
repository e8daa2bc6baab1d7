#pragma once

// What the system tells about its processes that says which of them an audio client is: the PID
// namespaces a process is in, its executable, the Flatpak it runs in, the sockets it holds, and the
// unix sockets of the network namespace and of the namespaces other processes are in. The finder asks only
// through this interface; the system's own table reads /proc and the kernel's socket diagnostics, tests give
// a table of their own.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/apps/proc_reader.h"
#include "platform/processes/unix_socket_diag.h"

namespace tavrin::processes {

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;

    // Every process this table can see.
    virtual std::vector<pid_t> processes() = 0;
    // The process's PID in each PID namespace from the table's own (first, the PID asked about) to
    // the process's own (last); none when the process is gone.
    virtual std::optional<std::vector<pid_t>> namespacePids(pid_t pid) = 0;
    // Its parent (in the table's namespace); none when it is gone.
    virtual std::optional<pid_t> parentPid(pid_t pid) = 0;
    // Names the process's PID namespace; equal names are one namespace.
    virtual std::optional<std::string> pidNamespace(pid_t pid) = 0;
    // The file name of its executable.
    virtual std::optional<std::string> executableName(pid_t pid) = 0;
    // The text of the .flatpak-info at the root of its file system.
    virtual std::optional<std::string> flatpakInfo(pid_t pid) = 0;
    // The inodes of the sockets its descriptors hold; none when they cannot be read.
    virtual std::optional<std::vector<std::uint64_t>> socketInodes(pid_t pid) = 0;
    // The unix sockets of this network namespace; none when the kernel does not tell.
    virtual std::optional<std::vector<UnixSocket>> unixSockets() = 0;
    // Names the process's network namespace; equal names are one namespace.
    virtual std::optional<std::string> networkNamespace(pid_t pid) = 0;
    // Names the network namespace whose sockets unixSockets() lists.
    virtual std::optional<std::string> ownNetworkNamespace() = 0;
    // The unix sockets of the network namespace the process is in, without their peers (the kernel
    // tells those only inside); none when they cannot be read.
    virtual std::optional<std::vector<UnixSocket>> namespaceUnixSockets(pid_t pid) = 0;
};

// The system's own: /proc (or a tree laid out like it) and the kernel's socket diagnostics.
class SystemProcessTable : public ProcessTable {
  public:
    explicit SystemProcessTable(std::string procRoot = "/proc");

    std::vector<pid_t> processes() override { return proc_.processes(); }
    std::optional<std::vector<pid_t>> namespacePids(pid_t pid) override { return proc_.namespacePids(pid); }
    std::optional<pid_t> parentPid(pid_t pid) override { return proc_.parent(pid); }
    std::optional<std::string> pidNamespace(pid_t pid) override { return proc_.pidNamespace(pid); }
    std::optional<std::string> executableName(pid_t pid) override;
    std::optional<std::string> flatpakInfo(pid_t pid) override { return proc_.flatpakInfo(pid); }
    std::optional<std::vector<std::uint64_t>> socketInodes(pid_t pid) override {
        return proc_.socketInodes(pid);
    }
    std::optional<std::vector<UnixSocket>> unixSockets() override { return readUnixSockets(); }
    std::optional<std::string> networkNamespace(pid_t pid) override { return proc_.networkNamespace(pid); }
    std::optional<std::string> ownNetworkNamespace() override;
    // From /proc/PID/net/unix.
    std::optional<std::vector<UnixSocket>> namespaceUnixSockets(pid_t pid) override;

  private:
    apps::ProcReader proc_;
};

}  // namespace tavrin::processes
