#pragma once

// The last moments of what a sink played (its monitor's audio, stereo float), kept so that a
// stream that began before its own recording was there can be given its first moments from it.
//
// A sink input's recording gets only what its sink renders after the recording is made, and the
// sink renders a newcomer's first block as soon as its client's audio arrives, often before the
// capture has heard of the newcomer. The sink's monitor has it: while the newcomer is the only
// stream of its sink, what the monitor brought from where the newcomer's recording begins, back to
// the silence before the newcomer, is the newcomer's start, sample for sample.
//
// Positions count the frames appended since the history began.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::pulseaudio {

class SinkHistory {
  public:
    // Keeps the last `frames` frames. Allocates here only.
    explicit SinkHistory(std::size_t frames);

    void append(std::span<const float> stereo);
    // Frames appended in all: where the next one will be.
    std::uint64_t end() const { return end_; }

    // A stream's start: frames the history holds from `from` on (a position taken when the stream
    // appeared, before it could play) up to where `head` (the first frames of the stream's own
    // recording, stereo) begins in it, less the sink's silence before the stream (everything up to
    // the last run of `silence` zero frames, and the zeros after it), at most `longest` frames.
    struct Start {
        std::uint64_t from = 0;
        std::uint64_t to = 0;  // where `head` begins
    };
    enum class Look {
        found,     // the start is in `start`, perhaps empty: nothing played before the recording
        notYet,    // `head` is not in the history yet: the monitor's audio comes a moment later
        notThere,  // it never will be: passed out of the history, or another sound than the stream's
    };
    Look findStart(std::span<const float> head, std::uint64_t from, std::size_t silence, std::size_t longest,
                   Start& start) const;
    // The first sound from `from` on: from its first frame that is not silence up to the next run
    // of `silence` zero frames (or the end). Empty when there is none or `from` passed out.
    Start soundFrom(std::uint64_t from, std::size_t silence) const;
    // Copies the frames [from, to) (within what is kept) into `out`, stereo.
    void copy(std::uint64_t from, std::uint64_t to, std::span<float> out) const;

  private:
    float at(std::uint64_t frame, int channel) const { return frames_[2 * (frame % capacity_) + channel]; }

    std::vector<float> frames_;
    std::size_t capacity_;
    std::uint64_t end_ = 0;
};

}  // namespace tavrin::pulseaudio
