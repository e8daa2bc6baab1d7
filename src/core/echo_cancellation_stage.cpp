/*
 * Works through the frames in pieces of at most maxFrames_, lifting the last channel out for the
 * canceller and putting it back while the other channels pass through a ring. Ring and position
 * carry over between calls, so run() must get the frames in capture order.
 */
#include "core/echo_cancellation_stage.h"

#include <algorithm>
#include <utility>

namespace tavrin {

// The latency is read through canceller_, declared first, because the parameter is already moved
// from. At least one frame per piece keeps run()'s loop advancing.
EchoCancellationStage::EchoCancellationStage(std::unique_ptr<EchoCanceller> canceller, std::uint32_t channels,
                                             std::size_t maxFrames)
    : canceller_(std::move(canceller)),
      channels_(channels),
      maxFrames_(std::max<std::size_t>(maxFrames, 1)),
      microphone_(maxFrames_),
      delay_(canceller_->latencyFrames() * (channels - 1)) {}

void EchoCancellationStage::run(std::span<float> frames, std::span<const float> reference) noexcept {
    const std::uint32_t system = channels_ - 1;
    const std::size_t count = std::min(frames.size() / channels_, reference.size());
    for (std::size_t first = 0; first < count; first += maxFrames_) {
        const std::size_t piece = std::min(maxFrames_, count - first);
        float* const block = frames.data() + first * channels_;
        for (std::size_t i = 0; i < piece; ++i) {
            microphone_[i] = block[i * channels_ + system];
        }
        canceller_->process(reference.subspan(first, piece), std::span<float>(microphone_.data(), piece));
        for (std::size_t i = 0; i < piece; ++i) {
            float* const frame = block + i * channels_;
            frame[system] = microphone_[i];
            if (!delay_.empty()) {
                float* const held = delay_.data() + delayAt_;
                for (std::uint32_t c = 0; c < system; ++c) {
                    // Each slot gives up the sample stored latencyFrames() frames ago and keeps
                    // the current one; the first given out are zeros.
                    std::swap(frame[c], held[c]);
                }
                delayAt_ += system;
                if (delayAt_ == delay_.size()) {
                    delayAt_ = 0;
                }
            }
        }
    }
}

}  // namespace tavrin
