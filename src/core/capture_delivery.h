#pragma once

// How a backend's captured audio reaches the capture's callback: one ring between the thread that
// captures (a real-time data thread, or a main loop's mixer) and an I/O thread of the capture's own
// that hands whole buffers to the callback, in order. The capturing thread only copies into the
// ring and returns: it never waits for the host, so a host that stops reading never stalls the
// audio system. The I/O thread may block in the callback for as long as the ring lasts (ten seconds
// of what the capture hands on); what does not fit is dropped, counted and reported in one line
// per overflow.
//
// When the capture ends (its server or node went), the I/O thread hands on everything still
// buffered, the last buffer short if need be, and only then does ended() answer true.
//
// A capture whose audio stops coming while it is started (the audio system stopped running it,
// with no end said) is reported by the I/O thread after two seconds, once, and its return once:
// the host is never left waiting without a word.
//
// The host keeps its clock by the audio it reads, so every stretch it does not get is told once,
// in frames of the stream it reads (the host rate, after any conversion) and in seconds: audio
// dropped because the ring was full, cycles that the audio system ran without the capture (where
// its clock tells them: missed()), and time for which the server sent less audio than passed
// (a stall, a server's gap at a move). The capturing thread stamps each cycle with the time it
// arrived and the frames it brought (kept, dropped or missed); the I/O thread hands the stamps and
// its clock to a CaptureTimeline, whose rules tell a gap from jitter, and logs what it tells.
//
// The I/O thread takes everything the ring holds each time it wakes and keeps the part of a buffer
// that is not whole yet aside, so the ring empties and starts again at its beginning: while the
// host keeps up, only the ring's first pages are ever touched.
//
//   CaptureDelivery delivery;
//   delivery.open(48000, 2);
//   // capturing thread, per cycle:
//   delivery.produce(frames, [&](std::span<float> out, std::size_t filledFrames) { ... });
//   delivery.produced();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/audio_backend.h"
#include "core/capture_timeline.h"
#include "output/tavrin_logger.h"
#include "util/expected.h"
#include "util/spsc_ring.h"
#include "util/unique_fd.h"

namespace tavrin {

class CaptureDelivery {
  public:
    CaptureDelivery() = default;
    // Stops the I/O thread.
    ~CaptureDelivery();
    CaptureDelivery(const CaptureDelivery&) = delete;
    CaptureDelivery& operator=(const CaptureDelivery&) = delete;

    // Allocates the ring for `channels` (at least 1) at `rate` and starts the I/O thread. With
    // `microphone` the last channel is the microphone's track, and every gap told names its track.
    Expected<void, std::string> open(std::uint32_t rate, std::uint32_t channels, bool microphone = false);
    std::uint32_t channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }

    // --- The capturing thread: no lock, no allocation, at most one system call per buffer --------

    // True while started: audio captured while false is not wanted.
    bool taking() const { return taking_.load(std::memory_order_acquire); }
    // Has `fill(out, filledFrames)` write up to `frames` frames of interleaved samples in place (in
    // at most two pieces, `filledFrames` counting the frames of the pieces before); returns how many
    // frames there was room for. The rest is the caller's to count with dropped().
    template <typename Fill>
    std::size_t produce(std::size_t frames, Fill&& fill) {
        const std::uint32_t channels = channels_;
        const std::size_t made =
            ring_->produce(frames * channels,
                           [&](std::span<float> out, std::size_t filled) { fill(out, filled / channels); }) /
            channels;
        keptFrames_.fetch_add(made, std::memory_order_relaxed);
        return made;
    }
    void dropped(std::uint64_t frames) { droppedFrames_.fetch_add(frames, std::memory_order_relaxed); }
    // Frames that went by in the audio system without reaching the capture: cycles that the graph
    // ran without it, as the server's clock tells. Counted with the frames that came, so that the
    // arrival times do not tell them again, and reported by the I/O thread as a gap.
    void missed(std::uint64_t frames) { missedFrames_.fetch_add(frames, std::memory_order_relaxed); }
    // After a cycle's audio is in (and its drops counted): stamps its arrival, and wakes the I/O
    // thread once a whole buffer is there.
    void produced();
    // The microphone's channel held silence for `frames` frames (of the capture's rate) because no
    // microphone carried, and one does again: told by the I/O thread as a gap of its track.
    void microphoneGap(std::uint64_t frames);
    // The frames of such a stretch that is under way (none while a microphone carries): told at
    // the stop, or at the end of a lost capture, if it is still under way then.
    void microphoneGapUnderWay(std::optional<std::uint64_t> frames) {
        microphoneUnderWay_.store(frames.value_or(kNoGap), std::memory_order_relaxed);
    }

    // --- Any thread --------------------------------------------------------------------------------

    // The device buffer: the callback gets whole buffers of this many frames (in calls of at most
    // 8192 frames). Held between 1 frame and half the ring.
    void setBufferFrames(std::uint32_t frames);
    std::uint32_t bufferFrames() const { return bufferFrames_.load(); }

    // The rate of the stream the host reads, which the reports of lost audio count in (the
    // capture's own rate until set).
    void setHostRate(std::uint32_t rate) { hostRate_.store(rate); }
    // That rate; 0 until set.
    std::uint32_t hostRate() const { return hostRate_.load(); }

    // Hands every buffer captured from now on to `callback` until stopped.
    void start(CaptureCallback callback, void* context);
    // Returns once `callback` is not running and will not be called again (also from the callback).
    // A capture stopped while its audio had stopped coming reports that stretch too.
    void stop();

    // The capture has ended for `reason` (the first one given counts): nothing more is taken, what
    // is buffered is handed on, then ended() answers true. Logged as the capture's loss unless
    // `report` is false (a capture that never ran, whose opening reports the failure).
    void end(const std::string& reason, bool report = true);
    // The same, `delay` from now, unless an end comes first: for a reason found outside the
    // capture, when the capture's own (which says more) is likely on its way.
    void endAfter(const std::string& reason, std::chrono::milliseconds delay);
    bool ending() const { return lost_.load(std::memory_order_acquire); }
    // The reason once ending() answers true.
    const std::string& endReason() const { return lostReason_; }
    bool ended() const { return ended_.load(); }
    // How long audio may stop coming before the stall is reported (two seconds unless set).
    void setStallAfter(std::chrono::milliseconds after) { stallAfterMs_.store(after.count()); }

  private:
    void wake();
    void run();
    // Hands the whole buffers held now to the callback, or everything when `everything` is set (or
    // discards it all when none is registered).
    void handOn(bool everything);
    void deliver(const float* samples, std::size_t sampleCount);
    // Copies `count` samples from `from` samples into the readable ones into `out`.
    static void copyOut(const SpscRing<float>::Readable& readable, std::size_t from, std::size_t count,
                        float* out);
    std::size_t bufferSamples() const;
    // Reports dropped audio once per overflow: when the reader has caught up, after a long
    // overflow, or (final) when the capture stops. Under `procMutex_`.
    void reportDrops(bool final);
    // Gives the timeline a look: whether audio came since the last one, and the missed frames.
    // Takes `timelineMutex_`.
    void watchTimeline();
    // Logs what the timeline tells.
    void tell(const CaptureTimeline::Report& report) const;
    // How long the I/O thread may sleep before watchTimeline() needs another look; -1 for ever.
    int stallWatchTimeoutMs();

    // The context keys that tell a gap of `seconds`: in frames of the host's stream, and in
    // seconds; with a microphone, the track it is a gap of (the system audio's, whose clock the
    // stream keeps, unless said).
    LogContext gapContext(double seconds, const char* track = nullptr) const;
    // Tells the microphone's stretches that ended; under `timelineMutex_`.
    void tellMicrophoneGaps();
    // Tells the stretch under way as one that the end of the capture cut off (when `tell`), and
    // forgets it; under `timelineMutex_`.
    void tellMicrophoneUnderWay(bool tell);

    // The last cycle's arrival as the capturing thread stamped it.
    using Arrival = CaptureTimeline::Arrival;
    Arrival lastArrival() const;

    std::uint32_t rate_ = kDefaultSampleRate;
    std::uint32_t channels_ = 2;
    std::unique_ptr<SpscRing<float>> ring_;
    std::atomic<std::uint32_t> bufferFrames_{1};
    // The ring's fill at which the I/O thread has a whole buffer (with what it keeps aside).
    std::atomic<std::size_t> wakeAt_{1};
    std::atomic<bool> taking_{false};
    std::atomic<bool> wakePending_{false};
    std::atomic<std::uint64_t> droppedFrames_{0};
    std::atomic<std::uint64_t> keptFrames_{0};
    std::atomic<std::uint64_t> missedFrames_{0};
    std::atomic<std::uint32_t> hostRate_{0};
    // The last arrival, published by the capturing thread under a sequence count (odd while it
    // writes), so that the I/O thread reads frames and time of the same cycle.
    std::atomic<std::uint32_t> arrivalSequence_{0};
    std::atomic<std::uint64_t> arrivedFrames_{0};
    std::atomic<std::int64_t> arrivedAt_{0};
    std::atomic<std::int64_t> stallAfterMs_{2000};
    // The microphone's stretches of silence: those that ended, from the capturing thread to the
    // I/O thread, and the one under way.
    static constexpr std::uint64_t kNoGap = ~std::uint64_t{0};
    bool microphone_ = false;
    std::unique_ptr<SpscRing<std::uint64_t>> microphoneGaps_;
    std::atomic<std::uint64_t> microphoneUnderWay_{kNoGap};
    std::atomic<std::uint64_t> microphoneGapsLost_{0};

    // The reason the capture ended: written once, before `lost_` is set, and read after it.
    std::once_flag lostOnce_;
    std::string lostReason_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> ended_{false};

    UniqueFd wakeFd_;
    std::thread thread_;
    std::atomic<bool> quit_{false};

    // An end asked for with a delay, and when it takes effect.
    std::mutex endMutex_;
    std::optional<std::string> endReason_;
    std::optional<std::chrono::steady_clock::time_point> endAt_;

    // Held by the I/O thread while it hands audio on; start() and stop() take it briefly.
    std::mutex procMutex_;
    CaptureCallback callback_ = nullptr;
    void* context_ = nullptr;
    // The start of a buffer that is not whole yet, taken out of the ring (half the ring at most).
    std::unique_ptr<float[]> aside_;
    std::size_t asideCount_ = 0;
    std::uint64_t reportedDrops_ = 0;
    std::optional<std::chrono::steady_clock::time_point> overflowSince_;

    // The timeline watch, by the I/O thread and by start() and stop() (taken after `procMutex_`).
    std::mutex timelineMutex_;
    CaptureTimeline timeline_{kDefaultSampleRate};
};

}  // namespace tavrin
