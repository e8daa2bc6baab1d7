/*
 * Regroups reference and microphone audio of any length into fixed blocks and cancels the echo one
 * block at a time. process() fills both gathering buffers while it hands out the previous result.
 * When a block is complete, alignedReference() must see the raw microphone first, because
 * processBlock() then overwrites it in place. passUntilEchoFound() may replace that result before
 * it becomes the next block handed out.
 */
#include "core/block_echo_canceller.h"

#include <algorithm>
#include <utility>

namespace tavrin {

// Writes before it reads, so a delay of 0 returns the block itself. `delay` may not exceed the
// `longest` given at construction: with 6 frames held, blocks of 2 and a delay of 4, a write at 0
// reads from index 2, the oldest frames left.
void BlockEchoCanceller::DelayLine::pass(std::span<const float> block, std::size_t delay,
                                         std::span<float> out) noexcept {
    const std::size_t size = frames_.size();
    for (std::size_t i = 0; i < block.size(); ++i) {
        frames_[(newest_ + i) % size] = block[i];
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Adding `size` before subtracting keeps the unsigned index from wrapping below zero.
        out[i] = frames_[(newest_ + i + size - delay) % size];
    }
    newest_ = (newest_ + block.size()) % size;
}

// At 48000 Hz the margin is 480 frames, leastChange 960, forgetChange 1920 and holdFrames 12000.
BlockEchoCanceller::Alignment::Alignment(std::uint32_t rate, std::size_t block, std::size_t libraryDelay)
    : estimator(rate, kLongestEchoSeconds),
      reference(static_cast<std::size_t>(kLongestEchoSeconds * rate), block),
      held(block),
      margin(static_cast<std::size_t>(kAlignedEchoSeconds * rate)),
      leastChange(rate / 50),
      forgetChange(rate / 25),
      holdFrames(rate / 4),
      microphone(libraryDelay, block),
      libraryDelay(libraryDelay),
      unprocessed(block) {}

BlockEchoCanceller::BlockEchoCanceller(std::unique_ptr<EchoBlockProcessor> processor, std::uint32_t rate)
    : processor_(std::move(processor)),
      block_(std::max<std::size_t>(processor_->blockFrames(), 1)),
      reference_(block_),
      microphone_(block_),
      ready_(block_) {
    if (processor_->reachSeconds() < kLongestEchoSeconds) {
        alignment_.emplace(rate, block_, processor_->delayFrames());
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
    // The delay moves to a new estimate once it has held, within the step, for a quarter of a second.
    if (const auto found = aligned.estimator.delayFrames()) {
        // An echo found at 2400 frames with a margin of 480 gives 1920; one inside the margin
        // gives 0.
        const std::size_t delay = *found > aligned.margin ? *found - aligned.margin : 0;
        // Compared with the candidate, not the last estimate, so slow drift also restarts the hold
        // once it adds up to more than the step.
        if (apart(delay, aligned.candidate) > aligned.leastChange) {
            aligned.candidate = delay;
            aligned.heldFor = 0;
        } else if (aligned.heldFor < aligned.holdFrames) {
            aligned.heldFor += block_;
        } else if (!aligned.echoFound) {
            aligned.echoFound = true;
        } else if (const std::size_t moved = apart(aligned.candidate, aligned.delay);
                   moved > aligned.leastChange) {
            aligned.delay = aligned.candidate;
            // A short move stays within the filter's reach, which follows it.
            if (moved > aligned.forgetChange) {
                processor_->forget();
            }
        }
    }
    // Both lines are fed on every block, even without an estimate, so their history is unbroken
    // when the delay moves.
    aligned.reference.pass(reference_, aligned.delay, aligned.held);
    aligned.microphone.pass(microphone_, aligned.libraryDelay, aligned.unprocessed);
    return aligned.held;
}

void BlockEchoCanceller::passUntilEchoFound() noexcept {
    if (alignment_ && !alignment_->echoFound) {
        std::copy(alignment_->unprocessed.begin(), alignment_->unprocessed.end(), microphone_.begin());
    }
}

// Frame k of the output is frame k - (block - 1) of the library's output (itself later than its
// input by the library's delay): while a block is gathered, the one before it goes out, and the
// frame that completes a block takes that block's first.
void BlockEchoCanceller::process(std::span<const float> reference, std::span<float> microphone) noexcept {
    const std::size_t frames = std::min(reference.size(), microphone.size());
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t take = std::min(frames - done, block_ - gathered_);
        std::copy_n(reference.begin() + done, take, reference_.begin() + gathered_);
        std::copy_n(microphone.begin() + done, take, microphone_.begin() + gathered_);
        // The output overwrites the caller's microphone, which is why its input is copied out
        // first.
        float* out = microphone.data() + done;
        if (gathered_ + take < block_) {
            std::copy_n(ready_.begin() + gathered_ + 1, take, out);
            gathered_ += take;
        } else {
            std::copy_n(ready_.begin() + gathered_ + 1, take - 1, out);
            // Taken up only at a block boundary, on the thread that runs the processor; the
            // exchange makes one request act once.
            if (resetAsked_.exchange(false, std::memory_order_acq_rel)) {
                processor_->forget();
                if (alignment_) {
                    alignment_->estimator.reset();
                    alignment_->echoFound = false;
                }
            }
            processor_->processBlock(alignedReference(), microphone_);
            passUntilEchoFound();
            // The old ready_ becomes the gathering buffer and is wholly overwritten before it is
            // processed.
            std::swap(microphone_, ready_);
            out[take - 1] = ready_[0];
            gathered_ = 0;
        }
        done += take;
    }
}

}  // namespace tavrin
