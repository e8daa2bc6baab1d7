#pragma once

// A microphone for tests in the session this process points at: a virtual source (a null-audio-sink
// adapter of media class Audio/Source/Virtual, one MONO channel) out of which comes whatever is fed
// into it, as from a microphone. The session manager offers it as an input like any other and may
// make it the default; it is destroyed with the object.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "support/subprocess.h"

namespace tavrin::testing {

class VirtualMicrophone {
  public:
    // Its node.name (the ID a capture asks for) is `name` made unique to this object;
    // `description` is the name users see.
    VirtualMicrophone(std::string name, std::string description);
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // True once the node is in the graph.
    bool ok() const { return id_ >= 0; }
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

    // Starts a player of a mono sound file for the microphone alone, which waits, linked nowhere,
    // until startFeed() links it; returns once its node is there. The player is a playback stream
    // like any other: a capture of the system audio takes it too unless it leaves its PID out.
    std::unique_ptr<Subprocess> feed(const std::string& path);
    // Links the first player not linked yet into the microphone, which it then plays into; false
    // when it could not be linked.
    bool startFeed();
    // Makes it the default input, as a user's choice in a settings panel does, and waits until the
    // session manager has made it so.
    bool makeDefault(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
    // Removes it from the graph, as when a USB microphone is unplugged, and adds it again under the
    // same name, as when it is plugged in again.
    void remove();
    void add();

  private:
    std::string name_;
    std::string description_;
    long id_ = -1;
    std::deque<std::string> waitingFeeds_;  // the node.name of each player not linked yet
    int feeds_ = 0;
};

// The node.name of the default input, as the "default" metadata has it; empty when none is set.
std::string defaultInputName();

}  // namespace tavrin::testing
