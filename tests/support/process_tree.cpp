/*
 * Reads /proc afresh on every call and keeps nothing, so an answer is a snapshot that may be stale
 * once returned. statOf parses one process's state and parent for parentOf and hasEnded, and
 * childrenOf filters the full list through parentOf.
 */
#include "support/process_tree.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tavrin::testing {

namespace {

struct Stat {
    char state = 0;
    pid_t parent = 0;
};

// The fields of /proc/PID/stat after the command's name, which may hold spaces and parentheses.
std::optional<Stat> statOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the name whatever the name holds: "12 (a) b) S 7" gives state S
    // and parent 7. A process that is gone reads as empty text and ends here.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    Stat stat;
    if (!(fields >> stat.state >> stat.parent)) {
        return std::nullopt;
    }
    return stat;
}

}  // namespace

std::vector<pid_t> processes() {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

std::optional<pid_t> parentOf(pid_t pid) {
    const auto stat = statOf(pid);
    return stat ? std::optional<pid_t>(stat->parent) : std::nullopt;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const pid_t pid : processes()) {
        // An empty optional never equals a PID, so a process that vanished since the listing is
        // left out.
        if (parentOf(pid) == parent) {
            children.push_back(pid);
        }
    }
    return children;
}

std::string commandOf(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    // Arguments are separated by NUL bytes, so this stops after the first, spaces included.
    std::getline(cmdline, first, '\0');
    return first;
}

bool hasEnded(pid_t pid) {
    const auto stat = statOf(pid);
    return !stat || stat->state == 'Z';
}

}  // namespace tavrin::testing
