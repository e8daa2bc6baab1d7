#include "platform/processes/process_table.h"

#include <unistd.h>

namespace tavrin::processes {

namespace {

// A sandbox's namespace holds a few sockets; a table longer than this is read up to here.
constexpr std::size_t kNamespaceSocketsLimit = 1024 * 1024;

}  // namespace

SystemProcessTable::SystemProcessTable(std::string procRoot) : proc_(std::move(procRoot)) {}

std::optional<std::string> SystemProcessTable::executableName(pid_t pid) {
    auto path = proc_.executable(pid);
    if (!path) {
        return std::nullopt;
    }
    const auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

std::optional<std::string> SystemProcessTable::ownNetworkNamespace() {
    return proc_.networkNamespace(::getpid());
}

std::optional<std::vector<UnixSocket>> SystemProcessTable::namespaceUnixSockets(pid_t pid) {
    const auto text =
        apps::readBoundedFile(proc_.root() + "/" + std::to_string(pid) + "/net/unix", kNamespaceSocketsLimit);
    return text ? std::optional(parseProcNetUnix(*text)) : std::nullopt;
}

}  // namespace tavrin::processes
