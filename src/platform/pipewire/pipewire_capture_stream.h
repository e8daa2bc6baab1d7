#pragma once

// The capture node behind an aggregate device: a PipeWire input stream, float32 interleaved at the
// graph rate, that other applications' streams are linked into. It lives on a connection and loop
// thread of its own (the "I/O thread"): its process callback runs there, not on PipeWire's
// real-time thread, so a callback blocked on a full stdout only makes this stream drop data.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"
#include "util/expected.h"

namespace tavrin::pipewire {

class PipeWireCaptureStream {
  public:
    struct Settings {
        std::string nodeName;
        std::string description;
        std::uint32_t rate = 48000;
        std::uint32_t channels = 1;  // 1: mixdown of left and right; 2: left and right
    };

    PipeWireCaptureStream();
    ~PipeWireCaptureStream();
    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    // Connects the stream and waits until the server has given it a node ID.
    Expected<void, std::string> open(const Settings& settings, std::chrono::milliseconds timeout);

    std::uint32_t nodeId() const { return nodeId_.load(); }
    // True while the stream is connected and its format is settled.
    bool isAlive() const { return negotiated_.load() && !failed_.load(); }
    const Settings& settings() const { return settings_; }

    // The channels handed to the I/O procedure: 1 (a mixdown of left and right) or 2.
    void setOutputChannels(std::uint32_t channels);

    // Hands every buffer that arrives from now on to `proc` until stopped.
    void start(hal::AudioObjectID device, hal::AudioDeviceIOProc proc, void* clientData);
    // Returns once `proc` is not running and will not be called again.
    void stop();

  private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    void deliver(const float* interleaved, std::uint32_t frames);

    PipeWireConnection connection_;
    StreamPtr stream_;
    ListenerHook streamHook_;
    Settings settings_;
    std::atomic<std::uint32_t> nodeId_{SPA_ID_INVALID};
    std::atomic<bool> negotiated_{false};
    std::atomic<bool> failed_{false};

    // Touched only with the loop lock held (the process callback holds it while it runs).
    hal::AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
    hal::AudioObjectID device_ = 0;
    double sampleTime_ = 0;
    std::vector<float> mixdown_;  // sized once; the I/O thread never allocates
};

}  // namespace tavrin::pipewire
