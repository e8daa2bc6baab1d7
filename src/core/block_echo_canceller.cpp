#include "core/block_echo_canceller.h"

#include <algorithm>
#include <utility>

namespace tavrin {

BlockEchoCanceller::Alignment::Alignment(std::uint32_t rate, std::size_t block)
    : estimator(rate, kLongestEchoSeconds),
      history(static_cast<std::size_t>(kLongestEchoSeconds * rate) + block, 0.0F),
      held(block),
      margin(static_cast<std::size_t>(kAlignedEchoSeconds * rate)),
      leastChange(rate / 50),
      forgetChange(rate / 25),
      holdFrames(rate / 4) {}

BlockEchoCanceller::BlockEchoCanceller(std::unique_ptr<EchoBlockProcessor> processor, std::uint32_t rate)
    : processor_(std::move(processor)),
      block_(std::max<std::size_t>(processor_->blockFrames(), 1)),
      reference_(block_),
      microphone_(block_),
      ready_(block_) {
    if (processor_->reachSeconds() < kLongestEchoSeconds) {
        alignment_.emplace(rate, block_);
    }
}

namespace {

std::size_t apart(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

std::span<const float> BlockEchoCanceller::alignedReference() noexcept {
    if (!alignment_) {
        return reference_;
    }
    Alignment& aligned = *alignment_;
    aligned.estimator.add(reference_, microphone_);
    // The delay moves to a new estimate once it has held, within the step, for half a second.
    if (const auto found = aligned.estimator.delayFrames()) {
        const std::size_t delay = *found > aligned.margin ? *found - aligned.margin : 0;
        if (apart(delay, aligned.candidate) > aligned.leastChange) {
            aligned.candidate = delay;
            aligned.heldFor = 0;
        } else if (aligned.heldFor < aligned.holdFrames) {
            aligned.heldFor += block_;
        } else if (const std::size_t moved = apart(aligned.candidate, aligned.delay);
                   moved > aligned.leastChange) {
            aligned.delay = aligned.candidate;
            // A short move stays within the filter's reach, which follows it.
            if (moved > aligned.forgetChange) {
                processor_->forget();
            }
        }
    }
    const std::size_t size = aligned.history.size();
    for (std::size_t i = 0; i < block_; ++i) {
        aligned.history[(aligned.newest + i) % size] = reference_[i];
    }
    // Frame i of the block is the reference from `delay` frames before it.
    for (std::size_t i = 0; i < block_; ++i) {
        aligned.held[i] = aligned.history[(aligned.newest + i + size - aligned.delay) % size];
    }
    aligned.newest = (aligned.newest + block_) % size;
    return aligned.held;
}

// Frame k of the output is frame k - (block - 1) of the microphone, processed: while a block is
// gathered, the one before it goes out, and the frame that completes a block takes that block's first.
void BlockEchoCanceller::process(std::span<const float> reference, std::span<float> microphone) noexcept {
    const std::size_t frames = std::min(reference.size(), microphone.size());
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t take = std::min(frames - done, block_ - gathered_);
        std::copy_n(reference.begin() + done, take, reference_.begin() + gathered_);
        std::copy_n(microphone.begin() + done, take, microphone_.begin() + gathered_);
        float* out = microphone.data() + done;
        if (gathered_ + take < block_) {
            std::copy_n(ready_.begin() + gathered_ + 1, take, out);
            gathered_ += take;
        } else {
            std::copy_n(ready_.begin() + gathered_ + 1, take - 1, out);
            if (resetAsked_.exchange(false, std::memory_order_acq_rel)) {
                processor_->forget();
                if (alignment_) {
                    alignment_->estimator.reset();
                }
            }
            processor_->processBlock(alignedReference(), microphone_);
            std::swap(microphone_, ready_);
            out[take - 1] = ready_[0];
            gathered_ = 0;
        }
        done += take;
    }
}

}  // namespace tavrin
