#include "core/capture_timeline.h"

#include <algorithm>

namespace tavrin {

double CaptureTimeline::lagOf(std::uint64_t frames, Nanoseconds at) const {
    return static_cast<double>(at) / 1e9 - static_cast<double>(frames) / rate_;
}

void CaptureTimeline::reset(std::uint64_t frames) {
    lastArrivalAt_.reset();
    stalledSince_.reset();
    seenFrames_ = frames;
    baselineLag_.reset();
    gapSince_.reset();
    returnedAfter_.reset();
}

void CaptureTimeline::start(std::uint64_t frames, Nanoseconds now) {
    reset(frames);
    baselineAt_ = now;
    baselineLag_ = lagOf(frames, now);
}

double CaptureTimeline::gapSinceBaseline(double lag, Nanoseconds at) {
    if (!baselineLag_) {
        baselineLag_ = lag;
    } else {
        const double followed = static_cast<double>(at - baselineAt_) / 1e9 * kClockDriftFollowed;
        baselineLag_ = std::min(lag, *baselineLag_ + followed);
    }
    baselineAt_ = at;
    return lag - *baselineLag_;
}

void CaptureTimeline::look(const Arrival& arrival, Nanoseconds now, Nanoseconds stallAfter, Tell tell) {
    if (arrival.frames != seenFrames_) {
        seenFrames_ = arrival.frames;
        lastArrivalAt_ = now;
        const double gap = gapSinceBaseline(lagOf(arrival.frames, arrival.at), arrival.at);
        if (stalledSince_) {
            // Back after a stall: told once the audio that a server sends to catch up has come.
            returnedAfter_ = now - *stalledSince_;
            stalledSince_.reset();
            gapSince_ = arrival.at;
            leastGap_ = gap;
        } else if (gapSince_) {
            leastGap_ = std::min(leastGap_, gap);
            if (!returnedAfter_ && leastGap_ < kLeastGapSeconds) {
                gapSince_.reset();  // audio that came late and then at once
            } else if (arrival.at - *gapSince_ >= kGapStands) {
                tellGap(tell);
            }
        } else if (gap >= kLeastGapSeconds) {
            gapSince_ = arrival.at;
            leastGap_ = gap;
        }
        return;
    }
    if (!lastArrivalAt_) {
        lastArrivalAt_ = now;  // the watch begins: no audio yet
        return;
    }
    if (!stalledSince_ && now - *lastArrivalAt_ >= stallAfter) {
        if (returnedAfter_) {
            tellGap(tell);  // the return comes before the next stall
        }
        stalledSince_ = *lastArrivalAt_;
        gapSince_.reset();
        tell({Report::Kind::stalled, 0, static_cast<double>(stallAfter) / 1e9});
    }
}

void CaptureTimeline::tellGap(Tell tell) {
    const double gap = std::max(leastGap_, 0.0);
    if (returnedAfter_) {
        tell({Report::Kind::returned, gap, static_cast<double>(*returnedAfter_) / 1e9});
    } else {
        tell({Report::Kind::gap, gap, 0});
    }
    // Told: from here on the lag stands at its new height.
    *baselineLag_ += gap;
    gapSince_.reset();
    returnedAfter_.reset();
}

void CaptureTimeline::missed(std::uint64_t missed, Nanoseconds now, bool final, Tell tell) {
    if (missed == toldMissed_) {
        return;
    }
    if (missed != seenMissed_) {
        seenMissed_ = missed;
        missedGrewAt_ = now;
    }
    if (!final && now - missedGrewAt_ < kGapStands) {
        return;
    }
    tell({Report::Kind::gap, static_cast<double>(missed - toldMissed_) / rate_, 0});
    toldMissed_ = missed;
}

void CaptureTimeline::stop(const Arrival& last, Nanoseconds now, Tell tell) {
    if (baselineLag_) {
        if (returnedAfter_) {
            tellGap(tell);  // the audio came back before the stop
        } else if (stalledSince_ || gapSince_) {
            // The end of the stream is short of the time that passed: told as a gap like any other.
            const double gap = lagOf(last.frames, now) - *baselineLag_;
            if (stalledSince_ || gap >= kLeastGapSeconds) {
                tell({Report::Kind::stoppedInGap, std::max(gap, 0.0), 0});
            }
        }
    }
    reset(last.frames);
}

}  // namespace tavrin
