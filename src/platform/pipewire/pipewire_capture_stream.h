#pragma once

// The capture node behind an aggregate device: a PipeWire input stream at the graph rate with one
// float32 plane per position of 7.1 (FL FR FC LFE RL RR SL SR), that other applications' streams
// are linked into channel by channel, whatever their layout. The data thread folds the planes into
// left and right as the graph's own channel mixer would.
//
// Two threads carry the audio. The graph's data thread runs the node's process callback, which
// only copies each buffer into a ring of ten seconds or more (mixed down to one channel, or
// interleaved, as the device's format has it) and returns: it never waits for the host, so a host
// that stops reading never stalls the graph. The stream's own I/O thread is woken once a device
// buffer has collected (20 ms unless the buffer frame size is set, for instance to a chunk) and
// hands whole buffers to the callback, in order; it may block in the callback for as long as the
// ring lasts. Audio that does not fit the ring is dropped, counted and reported in
// one line per overflow.
//
// When the server or the node goes away, the I/O thread hands on everything still buffered and
// only then does isAlive() answer false.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_backend.h"
#include "platform/pipewire/pipewire_connection.h"
#include "util/expected.h"
#include "util/spsc_ring.h"
#include "util/unique_fd.h"

namespace tavrin::pipewire {

class PipeWireCaptureStream {
  public:
    struct Settings {
        std::string nodeName;
        std::string description;
        std::uint32_t rate = kDefaultSampleRate;
        std::uint32_t channels = 1;  // 1: mixdown of left and right; 2: left and right
    };

    PipeWireCaptureStream();
    ~PipeWireCaptureStream();
    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    // Connects the stream, allocates the ring and starts the I/O thread, then waits until the
    // server has given the stream a node ID.
    Expected<void, std::string> open(const Settings& settings, std::chrono::milliseconds timeout);

    std::uint32_t nodeId() const { return nodeId_.load(); }
    // True while the stream is connected and its format is settled. False for good once the node
    // is lost and everything captured before has been handed to the callback.
    bool isAlive() const { return negotiated_.load() && !ended_.load(); }
    // Waits until the format is settled (the session manager has set up the node's ports) or the
    // stream is lost; false when the time ran out first.
    bool waitUntilNegotiated(std::chrono::milliseconds timeout);

    // The device buffer: the I/O thread wakes once this many frames are buffered and hands them on
    // as one buffer (in calls of at most 8192 frames). Between 1 frame and half the ring; a larger
    // or smaller value is held to those bounds.
    void setBufferFrames(std::uint32_t frames);
    std::uint32_t bufferFrames() const;

    // Hands every buffer captured from now on to `callback` until stopped.
    void start(CaptureCallback callback, void* context);
    // Returns once `callback` is not running and will not be called again.
    void stop();

    // Ends the capture as a lost node does, for a reason found outside the stream (the graph's
    // own connection went away): what is buffered is handed on, then isAlive() answers false. The
    // end comes a moment later, so that when the whole server went the stream's own reason (the
    // server's words) is the one reported.
    void endCapture(const std::string& reason);

  private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onProcess(void* data);

    // Logs the first reason the capture ended and wakes the I/O thread to finish it.
    void markLost(const std::string& reason);
    void wakeIOThread();
    void runIOThread();
    // Hands the whole device buffers the ring holds now to the callback, or everything when
    // `everything` is set (or discards it when none is registered).
    void handOn(bool everything);
    void deliver(std::span<const float> samples);
    // One device buffer, in samples of the ring's channels.
    std::size_t bufferSamples() const;
    // Reports dropped audio once per overflow: when the reader has caught up, after a long
    // overflow, or (final) when the capture stops.
    void reportDrops(bool final);

    PipeWireConnection connection_;
    StreamPtr stream_;
    ListenerHook streamHook_;
    Settings settings_;
    std::atomic<std::uint32_t> nodeId_{SPA_ID_INVALID};
    std::atomic<bool> negotiated_{false};

    // The reason the capture ended: written once, before `lost_` is set, and read after it.
    std::once_flag lostOnce_;
    std::string lostReason_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> ended_{false};

    // Filled by the data thread, emptied by the I/O thread.
    std::unique_ptr<SpscRing<float>> ring_;
    // The device buffer in frames, and the channels the ring holds (1: the mixdown, or 2); the
    // data thread reads both.
    std::atomic<std::uint32_t> bufferFrames_{1};
    std::atomic<std::uint32_t> ringChannels_{2};
    std::atomic<bool> taking_{false};
    std::atomic<bool> wakePending_{false};
    std::atomic<std::uint64_t> droppedFrames_{0};

    UniqueFd wakeFd_;
    std::thread ioThread_;
    std::atomic<bool> quit_{false};

    // An end asked for from outside, and when it takes effect unless the stream is lost first.
    std::mutex endMutex_;
    std::optional<std::string> endReason_;
    std::optional<std::chrono::steady_clock::time_point> endAt_;

    // Held by the I/O thread while it hands audio on; start() and stop() take it briefly.
    std::mutex procMutex_;
    CaptureCallback callback_ = nullptr;
    void* context_ = nullptr;
    double sampleTime_ = 0;
    std::uint64_t reportedDrops_ = 0;
    std::optional<std::chrono::steady_clock::time_point> overflowSince_;
};

}  // namespace tavrin::pipewire
