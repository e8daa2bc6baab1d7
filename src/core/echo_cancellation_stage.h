#pragma once

// Where the echo canceller meets the capture's frames: interleaved frames whose last channel is
// the microphone and whose others are the system audio, with the reference (what the speakers
// played, mono) beside them frame by frame. The microphone's echo is removed in place; since the
// canceller hands the microphone back `latencyFrames()` later than it took it, the system
// channels are held back by as much, so that frame N of every track was still captured in one
// graph cycle, exactly as without the canceller. Every buffer is made at construction: run()
// allocates nothing and waits on nothing (the I/O thread calls it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/echo_canceller.h"

namespace tavrin {

class EchoCancellationStage {
  public:
    // `canceller` was opened for `maxFrames` frames per call; `channels` counts every channel of a
    // frame, the microphone's included (at least 2).
    EchoCancellationStage(std::unique_ptr<EchoCanceller> canceller, std::uint32_t channels,
                          std::size_t maxFrames);

    std::string_view name() const { return canceller_->name(); }
    // Another output plays: the canceller finds the echo path again. Any thread.
    void reset() noexcept { canceller_->reset(); }

    // `frames` holds whole frames (any number); `reference` one sample per frame.
    void run(std::span<float> frames, std::span<const float> reference) noexcept;

  private:
    std::unique_ptr<EchoCanceller> canceller_;
    std::uint32_t channels_;
    std::size_t maxFrames_;
    std::vector<float> microphone_;  // one call's microphone, taken out of the frames
    // The system channels' last latencyFrames() frames, a ring from `delayAt_`.
    std::vector<float> delay_;
    std::size_t delayAt_ = 0;
};

}  // namespace tavrin
