/*
 * Keeps recent stereo audio in a ring indexed by a running frame count, so a position keeps its
 * meaning as older frames are overwritten. append() advances the count; the other methods only
 * read, through at(), which wraps a position without checking it. Both searches therefore first
 * reject a start the ring no longer holds.
 */
#include "platform/pulseaudio/sink_history.h"

#include <algorithm>

namespace tavrin::pulseaudio {

// At least one frame, because slots are found by a remainder of capacity_.
SinkHistory::SinkHistory(std::size_t frames)
    : frames_(2 * std::max<std::size_t>(frames, 1)), capacity_(frames_.size() / 2) {}

void SinkHistory::append(std::span<const float> stereo) {
    const std::size_t frames = stereo.size() / 2;
    // Only the newest fit.
    const std::size_t skip = frames > capacity_ ? frames - capacity_ : 0;
    // Skipped frames still count: with capacity 4, six frames into an empty history leave
    // positions 2 to 5 in slots 2, 3, 0, 1.
    end_ += skip;
    for (std::size_t i = skip; i < frames; ++i, ++end_) {
        const std::size_t slot = 2 * (end_ % capacity_);
        frames_[slot] = stereo[2 * i];
        frames_[slot + 1] = stereo[2 * i + 1];
    }
}

SinkHistory::Look SinkHistory::findStart(std::span<const float> head, std::uint64_t from, std::size_t silence,
                                         std::size_t longest, Start& start) const {
    const std::size_t headFrames = head.size() / 2;
    const std::uint64_t oldest = end_ > capacity_ ? end_ - capacity_ : 0;
    if (from < oldest || headFrames == 0) {
        return Look::notThere;
    }
    const auto holdsHeadAt = [&](std::uint64_t position) {
        for (std::size_t i = 0; i < headFrames; ++i) {
            if (at(position + i, 0) != head[2 * i] || at(position + i, 1) != head[2 * i + 1]) {
                return false;
            }
        }
        return true;
    };
    std::optional<std::uint64_t> to;
    for (std::uint64_t position = from; position + headFrames <= end_; ++position) {
        if (holdsHeadAt(position)) {
            to = position;
            break;
        }
    }
    if (!to) {
        // By then each position up to `longest` frames after `from` has been tried.
        return end_ - from > longest + headFrames ? Look::notThere : Look::notYet;
    }
    // Back from the head to the last silence before it: the stream starts after it, or where it
    // appeared when there is none.
    std::uint64_t begin = from;
    std::size_t zeros = 0;
    for (std::uint64_t position = *to; position > from; --position) {
        if (at(position - 1, 0) != 0.0f || at(position - 1, 1) != 0.0f) {
            zeros = 0;
        } else if (++zeros >= silence) {
            // position - 1 is the run's first frame: zeros at 10 to 12 with `silence` 3 give 10 +
            // 3 = 13.
            begin = position - 1 + zeros;
            break;
        }
    }
    // Moves only when no long enough run was found, past shorter zeros at `from`.
    while (begin < *to && at(begin, 0) == 0.0f && at(begin, 1) == 0.0f) {
        ++begin;
    }
    if (*to - begin > longest) {
        return Look::notThere;
    }
    start = Start{begin, *to};
    return Look::found;
}

SinkHistory::Start SinkHistory::soundFrom(std::uint64_t from, std::size_t silence) const {
    const std::uint64_t oldest = end_ > capacity_ ? end_ - capacity_ : 0;
    if (from < oldest) {
        return {};
    }
    const auto quiet = [&](std::uint64_t frame) { return at(frame, 0) == 0.0f && at(frame, 1) == 0.0f; };
    std::uint64_t begin = from;
    while (begin < end_ && quiet(begin)) {
        ++begin;
    }
    std::uint64_t end = begin;
    std::size_t zeros = 0;
    for (std::uint64_t frame = begin; frame < end_ && zeros < silence; ++frame) {
        zeros = quiet(frame) ? zeros + 1 : 0;
        // One past the last sounding frame: sound at 5 and 6, then zeros at 7 and 8 with `silence`
        // 2, gives 7.
        end = frame + 1 - zeros;
    }
    return {begin, end};
}

// `out` needs room for 2 * (to - from) floats.
void SinkHistory::copy(std::uint64_t from, std::uint64_t to, std::span<float> out) const {
    for (std::uint64_t frame = from; frame < to; ++frame) {
        out[2 * (frame - from)] = at(frame, 0);
        out[2 * (frame - from) + 1] = at(frame, 1);
    }
}

}  // namespace tavrin::pulseaudio
