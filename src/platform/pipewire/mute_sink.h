#pragma once

// A sink of our own for the length of a muted capture. The session manager moves the muted streams
// onto it, as onto any output device: their own channel mixer maps whatever layout they have onto
// its two channels, and it drives them at the pace of a real device (a stream pointed at a plain
// capture stream may find no driver on its side of the graph and stall: Pulse-API clients did).
// The capture takes its monitor. It belongs to our connection, so it goes when we do, even by
// SIGKILL, and the session manager then gives the streams back to the speakers.
//
// It is an output device that users can see while it lasts. It never becomes anyone's default
// (its session priority is below every real device's), is never suspended by the session manager
// (destroying a sink that waits to be suspended crashes some session managers), and never drives
// the graph when a real device can.

#include <cstdint>
#include <string>

#include "platform/pipewire/pipewire_handles.h"

namespace tavrin::pipewire {

class MuteSink {
  public:
    MuteSink() = default;
    MuteSink(const MuteSink&) = delete;
    MuteSink& operator=(const MuteSink&) = delete;

    // Asks the server for the sink (with the loop lock held). False when the request could not
    // be sent; a refusal by the server comes later and shows in failed().
    bool create(pw_core* core, const std::string& name);
    // Destroys the sink (with the loop lock held); the server removes it.
    void destroy();

    const std::string& name() const { return name_; }
    bool requested() const { return static_cast<bool>(proxy_) || failed_; }
    // The server refused the sink or removed it: muted streams must be captured another way.
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }

  private:
    static void onError(void* data, int seq, int res, const char* message);
    static void onRemoved(void* data);

    std::string name_;
    ProxyPtr proxy_;
    ListenerHook hook_;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace tavrin::pipewire
