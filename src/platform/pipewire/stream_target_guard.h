#pragma once

// Gives streams back to the speakers even when tavrin dies by SIGKILL. Pointing a stream at our
// capture node writes a key into the session manager's "default" metadata, which outlives us (and
// which the session manager also stores on disk). The guard is a small child process that learns
// every key we set and clear through a pipe; when the pipe closes while keys are still set (we
// died), it connects on its own, clears those that still point at our node, and exits.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavrin::pipewire {

class StreamTargetGuard {
  public:
    StreamTargetGuard() = default;
    ~StreamTargetGuard();
    StreamTargetGuard(const StreamTargetGuard&) = delete;
    StreamTargetGuard& operator=(const StreamTargetGuard&) = delete;

    // A stream (node ID) now targets our node (its object serial or its name, without spaces).
    // Starts the guard on first use.
    void remember(std::uint32_t subject, const std::string& target);
    // We cleared the stream's target ourselves.
    void forget(std::uint32_t subject);

  private:
    void send(const std::string& record);

    int pipe_ = -1;
    pid_t child_ = -1;
};

// The child's work after its parent has gone: clears the recorded targets. Never returns.
[[noreturn]] void runStreamTargetGuard(int records);

}  // namespace tavrin::pipewire
