#pragma once

// A guard process: this executable started afresh under a name of its own (posix_spawn, never a
// fork of a multi-threaded process), that learns what to put back through a socket and does it
// when the socket closes while something is still to be put back (its starter died). The
// backends' guards (PipeWire's stream targets, PulseAudio's moved streams) share how one is
// started and reaped; what they say and do is their own.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "util/expected.h"

namespace tavrin {

struct GuardProcess {
    int socket = -1;  // our end of the records socket
    pid_t pid = -1;
};

// Starts `executable` with argv[0] `name`, the other end of a new socket pair on `descriptor`,
// /dev/null on 0, 1 and 2 and nothing else open, in a session of its own (a terminal's or process
// group's signals do not reach it), with default signal handling and nothing blocked. `what`
// names the guard in the error ("the mute guard").
Expected<GuardProcess, std::string> startGuardProcess(const std::string& executable, const std::string& name,
                                                      int descriptor, const std::string& what);

// Waits up to `wait` for the process to exit, so that one with nothing to do leaves no zombie; one
// that is still putting things back is not waited for.
void reapGuardProcess(pid_t pid, std::chrono::milliseconds wait);

}  // namespace tavrin
