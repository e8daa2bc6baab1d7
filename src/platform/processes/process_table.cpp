#include "platform/processes/process_table.h"

namespace tavrin::processes {

SystemProcessTable::SystemProcessTable(std::string procRoot) : proc_(std::move(procRoot)) {}

std::optional<std::string> SystemProcessTable::executableName(pid_t pid) {
    auto path = proc_.executable(pid);
    if (!path) {
        return std::nullopt;
    }
    const auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace tavrin::processes
