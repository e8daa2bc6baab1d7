#pragma once

// Gives streams back to the speakers even when tavrin dies by SIGKILL. Pointing a stream at our
// capture node writes a key into the session manager's "default" metadata, which outlives us. The
// guard is a process of its own: our executable started afresh (posix_spawn, never a fork of this
// multi-threaded process) under a name that no command line reaches. It learns every key we set
// and clear through a socket; when the socket closes while keys are still set (we died), it
// connects on its own, clears those that still point at our node, and exits.

#include <cstdint>
#include <string>

#include "util/expected.h"
#include "util/guard_process.h"

namespace tavrin::pipewire {

class StreamTargetGuard {
  public:
    // The guard process's argv[0].
    static constexpr const char* kProcessName = "tavrin-stream-target-guard";

    StreamTargetGuard();
    StreamTargetGuard(const StreamTargetGuard&) = delete;
    StreamTargetGuard& operator=(const StreamTargetGuard&) = delete;

    // Starts the guard process from `executable` (see setStreamTargetGuardExecutable). Only once: a
    // guard that has gone is reported by its owner, not replaced.
    Expected<void, std::string> start(const std::string& executable);
    Expected<void, std::string> start();
    bool running() const { return process_.running(); }

    // Becomes readable (end of file) when the guard process closes its end; -1 when none runs.
    int socket() const { return process_.socket(); }
    // Becomes readable once the guard process has ended; -1 when none runs.
    int endWatch() const { return process_.endWatch(); }
    // The guard process ended before we closed it: reaps it (never waiting) and says how it ended.
    std::string collect() { return process_.collect(); }

    // A stream (node ID) now targets our node under `target` (text without spaces or newlines).
    // Starts the guard the first time; fails when it cannot start or has gone.
    Expected<void, std::string> remember(std::uint32_t subject, const std::string& target);
    // A target key the stream held before we pointed it, to be written back after ours is cleared
    // (`type` may be empty; `key` and `type` without spaces, `value` without newlines: one that is
    // not is left out, and a clean stop still puts it back). Fails when the guard has gone.
    Expected<void, std::string> rememberPrevious(std::uint32_t subject, const std::string& key,
                                                 const std::string& type, const std::string& value);
    // We cleared the stream's target ourselves. Fails when the guard has gone.
    Expected<void, std::string> forget(std::uint32_t subject);

  private:
    GuardProcess process_;
};

// The executable that guards run: our own (/proc/self/exe) unless a test program, which has no
// guard mode of its own, names tavrin's. Set before any guard starts.
void setStreamTargetGuardExecutable(std::string path);

// True when this process was started as the guard: argv[0] is the guard's name and the records
// descriptor is a socket.
bool isStreamTargetGuardProcess(const char* argv0);

// The guard process's work: collects records until its parent goes, then clears the targets still
// set. Never returns.
[[noreturn]] void runStreamTargetGuard();

}  // namespace tavrin::pipewire
