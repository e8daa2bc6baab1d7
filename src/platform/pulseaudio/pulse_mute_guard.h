#pragma once

// Gives muted streams back to their sinks, and removes our mute sink, even when tavrin dies by
// SIGKILL: a module loaded through our connection and a sink input moved by it stay as they are
// when we go. The guard is a process of its own: our executable started afresh (posix_spawn, never
// a fork of this multi-threaded process) under a name that no command line reaches. It learns the
// mute sink's module and every move through a socket; when the socket closes before we said we
// were done (we died), it connects on its own, moves back the streams still on our sink, unloads
// the module, and exits.

#include <cstdint>
#include <string>

#include "util/expected.h"
#include "util/guard_process.h"

namespace tavrin::pulseaudio {

class PulseMuteGuard {
  public:
    static constexpr const char* kProcessName = "tavrin-pulse-mute-guard";

    PulseMuteGuard();  // a guard not told done cleans up as after a crash when it goes
    PulseMuteGuard(const PulseMuteGuard&) = delete;
    PulseMuteGuard& operator=(const PulseMuteGuard&) = delete;

    Expected<void, std::string> start();

    // Each tells the guard one thing; each fails when the guard has gone (it can no longer clean
    // up after us).

    // Our mute sink: its module and its name.
    Expected<void, std::string> sink(std::uint32_t module, const std::string& name);
    // A sink input we move onto the mute sink from `from`.
    Expected<void, std::string> moved(std::uint32_t input, std::uint32_t from);
    // A sink input that is no longer ours to give back (we did, or the user moved it).
    Expected<void, std::string> returned(std::uint32_t input);
    // Everything was given back and removed: the guard exits without doing anything.
    Expected<void, std::string> done();

  private:
    GuardProcess process_;
};

// The executable that guards run: our own (/proc/self/exe) unless a test program, which has no
// guard mode of its own, names tavrin's. Set before any guard starts.
void setMuteGuardExecutable(std::string path);

bool isMuteGuardProcess(const char* argv0);

// The guard process's work. Never returns.
[[noreturn]] void runMuteGuard();

}  // namespace tavrin::pulseaudio
