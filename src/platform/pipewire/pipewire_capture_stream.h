#pragma once

// The capture node behind an aggregate device: a PipeWire input stream at the graph rate with one
// float32 plane per position of 7.1 (FL FR FC LFE RL RR SL SR), that other applications' streams
// are linked into channel by channel, whatever their layout, and two more (TFL TFR) for a
// microphone when the capture takes one. The data thread folds the planes into
// left and right as the graph's own channel mixer would.
//
// The graph's data thread runs the node's process callback, which only folds each buffer into the
// capture's delivery ring (mixed down to one channel, or interleaved, as the device's format has
// it) and returns; the delivery's own I/O thread hands whole buffers to the callback (see
// CaptureDelivery). When the server or the node goes away, everything still buffered is handed on
// and only then does isAlive() answer false.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_backend.h"
#include "core/delivered_capture.h"
#include "core/echo_cancellation_stage.h"
#include "core/microphone_gap_finder.h"
#include "platform/pipewire/missed_cycle_counter.h"
#include "platform/pipewire/pipewire_connection.h"
#include "util/expected.h"

namespace tavrin::pipewire {

class PipeWireCaptureStream : public DeliveredCapture {
  public:
    struct Settings {
        std::string nodeName;
        std::string description;
        std::uint32_t rate = kDefaultSampleRate;
        std::uint32_t channels = 1;  // 1: mixdown of left and right; 2: left and right
        // Inputs for a microphone too (TFL and TFR): its channel follows the others in each frame.
        bool microphone = false;
    };

    PipeWireCaptureStream();
    ~PipeWireCaptureStream() override;
    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    // The most frames the data thread handles at once (a cycle is taken in pieces of this many).
    static constexpr std::size_t kLargestPiece = 8192;

    // Connects the stream on `connection` (the graph's, which outlives the stream), allocates the
    // ring and starts the I/O thread, then waits until the server has given the stream a node ID.
    // With `echoCanceller` (opened for kLargestPiece frames at the stream's rate) the capture takes
    // the microphone and a reference input too, and the canceller removes what the reference
    // played from the microphone's channel (see EchoCancellationStage).
    Expected<void, std::string> open(PipeWireConnection& connection, const Settings& settings,
                                     std::chrono::milliseconds timeout,
                                     std::unique_ptr<EchoCanceller> echoCanceller = nullptr);

    std::uint32_t nodeId() const { return nodeId_.load(); }
    // True from the first time the stream's format is settled. False for good once the node is
    // lost and everything captured before has been handed to the callback.
    bool isAlive() const override { return negotiated_.load() && !delivery_.ended(); }
    // The microphone as the graph that links it says (see PipeWireGraph::microphoneOf); none
    // until told where to ask.
    // With the echo canceller that runs on it, if any.
    std::optional<MicrophoneInfo> microphone() const override;
    void setMicrophoneSource(std::function<std::optional<MicrophoneInfo>()> microphoneOf) {
        microphoneOf_ = std::move(microphoneOf);
    }
    // Whether a microphone's links carry into the node now, as the graph says (any thread).
    void setMicrophoneCarrying(bool carrying) {
        microphoneCarrying_.store(carrying, std::memory_order_relaxed);
    }
    // The reference as the graph links it: `monitorPorts` of the default output summed into the
    // reference input (none: silence); `outputChanged` when another output's are, and the
    // canceller must find the echo path again. Any thread.
    void setReference(std::uint32_t monitorPorts, bool outputChanged);
    // Waits until the format is settled (the node has laid out its ports) or the
    // stream is lost; false when the time ran out first.
    bool waitUntilNegotiated(std::chrono::milliseconds timeout);

    // Ends the capture as a lost node does, for a reason found outside the stream (the graph's
    // own connection went away): what is buffered is handed on, then isAlive() answers false. The
    // end comes a moment later, so that when the whole server went the stream's own reason (the
    // server's words) is the one reported.
    void endCapture(const std::string& reason);

  private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size);
    static void onProcess(void* data);

    PipeWireConnection* connection_ = nullptr;  // the graph's
    StreamPtr stream_;
    ListenerHook streamHook_;
    std::atomic<std::uint32_t> nodeId_{SPA_ID_INVALID};
    std::atomic<bool> negotiated_{false};
    // Set on the loop thread before our own disconnect, whose state changes are no loss.
    bool closing_ = false;
    bool microphone_ = false;
    std::uint32_t planes_ = 0;  // the node's inputs, one plane each
    std::function<std::optional<MicrophoneInfo>()> microphoneOf_;
    // With --echo-cancel: the canceller, the data thread's room to fold a piece into before it runs
    // and the piece's reference, all sized at open; the reference's scale, 1 / its monitor ports.
    std::optional<EchoCancellationStage> echo_;
    std::vector<float> echoFrames_;
    std::vector<float> reference_;
    std::atomic<float> referenceGain_{0.0f};
    // The graph's clock as the server shares it with the node (set from the loop, read by the data
    // thread), and the data thread's count of the cycles the node missed.
    std::atomic<const spa_io_position*> position_{nullptr};
    MissedCycleCounter missedCycles_;
    // The microphone's stretches of silence, found by the data thread from the graph's word and
    // what the channel held.
    std::atomic<bool> microphoneCarrying_{false};
    MicrophoneGapFinder microphoneGaps_{0};
    bool findingGaps_ = false;
};

}  // namespace tavrin::pipewire
