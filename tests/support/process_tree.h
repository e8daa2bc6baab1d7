#pragma once

// What /proc says of this machine's processes: who started whom, under what name, and whether a
// process has ended.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// Every process's PID.
std::vector<pid_t> processes();
// The parent of a process; none once it is gone.
std::optional<pid_t> parentOf(pid_t pid);
// The processes that `parent` started and that have not been reparented since.
std::vector<pid_t> childrenOf(pid_t parent);
// A process's first argument (its program as it was started); empty once it is gone.
std::string commandOf(pid_t pid);
// Whether a process has ended: gone, or a zombie that its parent has not reaped yet.
bool hasEnded(pid_t pid);

}  // namespace tavrin::testing
