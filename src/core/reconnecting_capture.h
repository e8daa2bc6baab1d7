#pragma once

// A capture that outlives its audio server. When the capture ends while started (the server went
// away, or took the capture's node with it), it is opened again from the same request as soon as a
// server answers, for at most the server wait, and its audio goes on to the same callback: the same
// selection, muted again when it was. The time without a capture is told once, as a gap in frames
// of the host's stream, when audio comes again. A capture that cannot be opened again within the
// wait ends for good with an error line, and answers not alive from then on.
//
// A watcher thread of its own notices the end and opens the next capture, so the capture's
// delivery thread never waits for it. One capture at a time calls the callback: the next starts
// only once the one before has stopped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/audio_backend.h"
#include "util/expected.h"

namespace tavrin {

class ReconnectingCapture : public BackendCapture {
  public:
    using Clock = std::chrono::steady_clock;
    // Opens the capture again (connecting first); may wait for the server up to its time-out.
    using Reopen = std::function<Expected<std::unique_ptr<BackendCapture>, Error>()>;

    struct Timing {
        std::chrono::milliseconds serverWait{10000};  // how long a lost capture waits for a server
        // How often the watcher looks for an end: the gap is measured from the last audio, so a
        // late look makes it no shorter, and the capture's I/O thread is not woken by it.
        std::chrono::milliseconds lookEvery{100};
        std::chrono::milliseconds aliveEvery{10};     // how often a capture opened again is asked
        std::chrono::milliseconds retryEvery{100};    // between two attempts to open again
        std::chrono::milliseconds aliveWithin{2000};  // how long a capture opened again may settle
        // How long the watcher looks for the first audio of a capture opened again, to end the gap
        // there: less than a capture's own stall report (two seconds), which tells a longer wait.
        std::chrono::milliseconds firstAudioWithin{1500};
    };

    // `sampleRate` is the rate of the first capture: the host reads that one, and gaps count in it
    // until the host rate is set.
    ReconnectingCapture(std::unique_ptr<BackendCapture> first, Reopen reopen, Timing timing,
                        std::uint32_t sampleRate);
    ~ReconnectingCapture() override;
    ReconnectingCapture(const ReconnectingCapture&) = delete;
    ReconnectingCapture& operator=(const ReconnectingCapture&) = delete;

    void setBufferFrames(std::uint32_t frames) override;
    std::uint32_t bufferFrames() const override;
    void setHostRate(std::uint32_t rate) override;
    // While started: alive until the wait for a server ran out. Otherwise the capture's own answer.
    bool isAlive() const override;
    // The current capture's.
    std::optional<MicrophoneInfo> microphone() const override;
    void start(CaptureCallback callback, void* context) override;
    void stop() override;

  private:
    // The capture's callback, on its thread: notes when the first audio of a capture came and when
    // the last did, and hands everything on. No lock, no allocation.
    static void forward(void* context, const float* samples, std::uint32_t frames, std::uint32_t channels);
    // When the time without audio ended for a capture started at `startedAt`: where its first
    // frame came, when that was within the least gap a capture tells itself; else its start.
    Clock::time_point audioResumedAt(Clock::time_point startedAt);
    // Keeps a setting for the captures opened later; the current one, which takes it now.
    std::shared_ptr<BackendCapture> keep(std::optional<std::uint32_t>& setting, std::uint32_t value);
    void watch();
    // Opens the capture again until one is alive, the wait from `lostAt` runs out or the capture
    // is stopped; null unless one is alive.
    std::unique_ptr<BackendCapture> reopenUntilAlive(Clock::time_point lostAt);
    // Sleeps for `duration` unless the capture is stopped or goes; true while it is still wanted.
    bool pause(std::chrono::milliseconds duration);
    bool wanted() const;

    Reopen reopen_;
    const Timing timing_;
    const std::uint32_t sampleRate_;

    // Held while a capture starts or stops, by start(), stop() and the watcher: never across an
    // attempt to open a capture, which waits for the server.
    std::mutex controlMutex_;
    // Guards what follows; held only for bookkeeping.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<BackendCapture> current_;
    // Set by start() while no capture runs; read by forward().
    std::atomic<CaptureCallback> callback_{nullptr};
    std::atomic<void*> context_{nullptr};
    // When the first frame of the current capture came (steady clock, nanoseconds); 0 until then.
    std::atomic<std::int64_t> firstAudioAt_{0};
    // When the last audio was handed on, by any capture; 0 before the first.
    std::atomic<std::int64_t> lastAudioAt_{0};
    // The buffer size set, which a capture hands on whole (in several calls when it is large).
    std::atomic<std::uint32_t> wholeBuffer_{0};
    bool started_ = false;
    bool gaveUp_ = false;
    bool quit_ = false;
    std::optional<std::uint32_t> bufferFrames_;
    std::optional<std::uint32_t> hostRate_;
    std::thread watcher_;
};

}  // namespace tavrin
