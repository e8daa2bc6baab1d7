#pragma once

// The watch over a started capture's audio against the clock: a stall (no audio for a while) and
// its return, a gap (the server sent less audio than time passed), missed cycles (audio the
// server's clock says went by without the capture), and a stop in the middle of one of them. Fed
// the facts (each look's time, the last arrival of audio, the missed frames so far), with no clock
// or thread of its own; CaptureDelivery feeds it from its I/O thread and logs what it tells.
//
// The lag of the audio behind the clock is compared against the lowest lag seen so far: a lag that
// grows by a tenth of a second and stays for half a second is a gap (the least it stood at in that
// half second). A lag that a burst of queued audio makes up again is none, and a server clock that
// runs slow by less than a millisecond per second is followed. The return after a stall is told
// half a second after the audio came back, with what the server did not make up by then.

#include <cstdint>
#include <optional>

#include "util/function_ref.h"

namespace tavrin {

class CaptureTimeline {
  public:
    using Nanoseconds = std::int64_t;

    // The last cycle's arrival: every frame the capture was handed so far (kept, dropped or
    // missed) and when the last ones came.
    struct Arrival {
        std::uint64_t frames = 0;
        Nanoseconds at = 0;
    };

    // What the host is told.
    struct Report {
        enum class Kind {
            stalled,       // no audio has come for the stall time (stalledSeconds)
            returned,      // audio came again after a stall of stalledSeconds; gapSeconds lacking
            gap,           // the stream lacks gapSeconds
            stoppedInGap,  // the capture stopped while the server sent none; gapSeconds lacking
        };
        Kind kind = Kind::gap;
        double gapSeconds = 0;
        double stalledSeconds = 0;
    };
    using Tell = FunctionRef<void(const Report&)>;

    // The least growth of the lag behind the clock that is a gap: less is the jitter of the audio
    // system's scheduling, which a host cannot tell from a gap either.
    static constexpr double kLeastGapSeconds = 0.1;
    // How long a grown lag must stand before it is a gap: a cycle that came late and the burst of
    // queued audio that makes it up come well within it. Missed cycles are told once their count
    // has stood as long (a loaded machine misses a few in a row).
    static constexpr Nanoseconds kGapStands = 500'000'000;
    // How fast the lowest lag may rise by itself: a server clock that runs slow (by far less than
    // this, a thousandth) is followed rather than taken for gaps.
    static constexpr double kClockDriftFollowed = 0.001;

    explicit CaptureTimeline(std::uint32_t rate) : rate_(rate == 0 ? 1 : rate) {}

    // The stream's time begins `now`, with `frames` handed over before: audio that comes late from
    // the start is a gap too.
    void start(std::uint64_t frames, Nanoseconds now);
    // One look while the capture is started: `arrival` is the last one, `stallAfter` how long audio
    // may stop coming before the stall is told.
    void look(const Arrival& arrival, Nanoseconds now, Nanoseconds stallAfter, Tell tell);
    // `missed` frames in all went by without the capture so far: told once the count has stood for
    // kGapStands, or now when `final`.
    void missed(std::uint64_t missed, Nanoseconds now, bool final, Tell tell);
    // The capture stops `now`: a gap or a stall that it stops in is told. Then the watch is forgotten.
    void stop(const Arrival& last, Nanoseconds now, Tell tell);
    // Forgets the watch (stopped, ended, or not yet started), with `frames` handed over so far.
    void reset(std::uint64_t frames);

    // Whether a stall has been told and audio has not come back yet.
    bool stalled() const { return stalledSince_.has_value(); }

  private:
    // What the lag has grown by since the lowest seen (which follows a slow clock).
    double gapSinceBaseline(double lag, Nanoseconds at);
    // Tells the gap that has stood long enough (or the return after a stall, with its gap), and
    // raises the lowest lag by it.
    void tellGap(Tell tell);
    double lagOf(std::uint64_t frames, Nanoseconds at) const;

    std::uint32_t rate_;
    // The frames that had come at the last look, and when that changed; since when the audio has
    // stopped coming (once told).
    std::uint64_t seenFrames_ = 0;
    std::optional<Nanoseconds> lastArrivalAt_;
    std::optional<Nanoseconds> stalledSince_;
    // The lowest lag behind the clock (raised by every gap told) and when it was last moved, and
    // since when the lag has stood above it by a gap's worth.
    std::optional<double> baselineLag_;
    Nanoseconds baselineAt_ = 0;
    std::optional<Nanoseconds> gapSince_;
    // The least the lag stood above the lowest since then: what a burst of late audio did not make
    // up. And, once audio came back after a stall, how long the stall was.
    double leastGap_ = 0;
    std::optional<Nanoseconds> returnedAfter_;
    // The missed frames told so far, the count last seen and when it last grew.
    std::uint64_t toldMissed_ = 0;
    std::uint64_t seenMissed_ = 0;
    Nanoseconds missedGrewAt_ = 0;
};

}  // namespace tavrin
