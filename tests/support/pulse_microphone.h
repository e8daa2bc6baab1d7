#pragma once

// A microphone for tests on the Pulse server this process points at (a PulseAudio daemon or
// pipewire-pulse): a mono null sink that its feed plays into, and a source remapped from that
// sink's monitor. The source is an input like any other (not a monitor), and carries what is fed,
// sample for sample. Both go with the object.

#include <memory>
#include <string>

#include "support/subprocess.h"

namespace tavrin::testing {

class PulseMicrophone {
  public:
    // The source's name (the ID a capture asks for) is `name`; `description` the name users see.
    PulseMicrophone(std::string name, std::string description);
    ~PulseMicrophone();
    PulseMicrophone(const PulseMicrophone&) = delete;
    PulseMicrophone& operator=(const PulseMicrophone&) = delete;

    bool ok() const { return sinkModule_ >= 0 && sourceModule_ >= 0; }
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

    // Plays a sound file into it (paplay) until the file ends. The player is a playback stream
    // like any other: a capture of the system audio takes it too unless it leaves its PID out.
    std::unique_ptr<Subprocess> feed(const std::string& path) const;
    // Plays raw mono float32 samples into it, `delay` from now, through a player that is there
    // (a sink input of its own PID) at once: a capture can leave that PID out before it plays.
    std::unique_ptr<Subprocess> feedLater(const std::string& rawPath, double delaySeconds) const;
    // Makes it the server's default source, as a user's choice does.
    bool makeDefault() const;
    // Removes the source, as when a USB microphone is unplugged, and adds it again under the same
    // name, as when it is plugged in again.
    void remove();
    bool add();

  private:
    std::string name_;
    std::string description_;
    long sinkModule_ = -1;
    long sourceModule_ = -1;
};

}  // namespace tavrin::testing
