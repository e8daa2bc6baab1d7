#include "core/microphone_gap_finder.h"

#include <algorithm>

namespace tavrin {

std::optional<std::uint64_t> MicrophoneGapFinder::cycle(const Cycle& cycle, bool carrying) {
    const std::uint64_t at = position_;
    const bool silent = cycle.soundTo <= cycle.soundFrom;
    // Where the silence at the cycle's end begins; none when its last frame has sound.
    const std::optional<std::uint64_t> silenceFrom = silent ? std::optional(at)
                                                     : cycle.soundTo < cycle.frames
                                                         ? std::optional(at + cycle.soundTo)
                                                         : std::nullopt;
    if (phase_ == Phase::carrying && !carrying) {
        phase_ = Phase::missing;
        missingAt_ = at;
        // The links stopped carrying before the word came: where the channel went silent.
        start_.reset();
        if (silentSince_) {
            start_ = std::max(*silentSince_, at >= look_ ? at - look_ : 0);
        }
        soundAt_.reset();
    } else if (phase_ == Phase::missing && carrying) {
        phase_ = Phase::returning;
        returningAt_ = at;
    } else if (phase_ == Phase::returning && !carrying) {
        phase_ = Phase::missing;  // gone again before it was heard: the same stretch goes on
        soundAt_.reset();
    }

    std::optional<std::uint64_t> ended;
    if (phase_ == Phase::missing) {
        if (!start_) {
            start_ = silenceFrom;  // the word came before the links' last sound
        } else if (!silent && !soundAt_) {
            if (*start_ < missingAt_ && at - missingAt_ < look_) {
                // Silence that began before the word, then sound after it: that silence was the
                // microphone's own, and its links have not stopped carrying yet.
                start_ = silenceFrom;
            } else {
                soundAt_ = at + cycle.soundFrom;  // a microphone carries again before the word came
            }
        }
    } else if (phase_ == Phase::returning) {
        if (!start_) {
            phase_ = Phase::carrying;  // the channel never went silent
        } else if (soundAt_) {
            ended = close(*soundAt_);
        } else if (!silent) {
            ended = close(at + cycle.soundFrom);
        } else if (at + cycle.frames - returningAt_ >= look_) {
            ended = close(returningAt_);  // back, but silent: the word says where
        }
    }
    if (!silent || !silentSince_) {
        silentSince_ = silenceFrom;
    }
    position_ = at + cycle.frames;
    return ended;
}

std::optional<std::uint64_t> MicrophoneGapFinder::open() const {
    if (phase_ == Phase::carrying || !start_) {
        return std::nullopt;
    }
    return (soundAt_ ? *soundAt_ : position_) - *start_;
}

std::optional<std::uint64_t> MicrophoneGapFinder::close(std::uint64_t at) {
    std::optional<std::uint64_t> frames;
    if (start_ && at > *start_) {
        frames = at - *start_;
    }
    phase_ = Phase::carrying;
    start_.reset();
    soundAt_.reset();
    return frames;
}

}  // namespace tavrin
