#pragma once

// What a laptop's microphone hears of its speakers, for tests in the session this process points
// at: a filter-chain (a PipeWire client of its own) records the default output's monitor and plays
// it through a room, a convolver with an impulse response written here (the delay, then the direct
// sound and a decaying tail of reflections: testing::roomResponse), into a virtual microphone's
// input. Gone with the object.

#include <chrono>
#include <memory>
#include <string>

#include "support/subprocess.h"

namespace tavrin::testing {

class EchoPath {
  public:
    // The room's impulse response in `folder`; the echo arrives `delay` after the sound left.
    EchoPath(const std::string& folder, const std::string& microphone, std::chrono::milliseconds delay);
    ~EchoPath();
    EchoPath(const EchoPath&) = delete;
    EchoPath& operator=(const EchoPath&) = delete;

    // True once the room plays into the microphone.
    bool ok() const { return linked_; }
    const std::string& error() const { return error_; }
    // The filter-chain's process: its playback stream is one more player for a capture.
    pid_t pid() const { return process_ ? process_->pid() : -1; }

  private:
    std::unique_ptr<Subprocess> process_;
    bool linked_ = false;
    std::string error_;
};

}  // namespace tavrin::testing
