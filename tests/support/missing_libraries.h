#pragma once

// Runs a program where some shared libraries cannot be loaded, as on a machine that lacks them: a
// bubblewrap sandbox with a root of its own (/usr and /etc read-only as the machine has them, a
// fresh /tmp), in which each hidden library's file is covered by an empty one. The machine's own /
// is never bound.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// The file the dynamic loader opens for `soname` on this machine, links resolved; none when it
// opens none.
std::optional<std::string> libraryFile(const std::string& soname);

struct HiddenLibraries {
    std::vector<std::string> sonames;  // "libpipewire-0.3.so.0": cannot be loaded in the sandbox
    std::vector<std::string> folders;  // bound read-write at the same path (an audio session's)
};

// Why such runs cannot be made here (no bubblewrap, a library to hide that is not installed).
std::optional<std::string> hidingUnavailable(const HiddenLibraries& hidden);

// The bubblewrap program and its arguments that run `program` with `arguments` so. The program's
// own folder is bound read-only.
std::string bubblewrapProgram();
std::vector<std::string> withoutLibraries(const HiddenLibraries& hidden, const std::string& program,
                                          const std::vector<std::string>& arguments);

// The program such a run started: the one child of the bubblewrap process `bwrap`, which passes on
// no signal itself. None until it has started.
std::optional<pid_t> programOf(pid_t bwrap);

}  // namespace tavrin::testing
