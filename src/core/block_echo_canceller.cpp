#include "core/block_echo_canceller.h"

#include <algorithm>
#include <utility>

namespace tavrin {

BlockEchoCanceller::BlockEchoCanceller(std::unique_ptr<EchoBlockProcessor> processor)
    : processor_(std::move(processor)),
      block_(std::max<std::size_t>(processor_->blockFrames(), 1)),
      reference_(block_),
      microphone_(block_),
      ready_(block_) {}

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
            }
            processor_->processBlock(reference_, microphone_);
            std::swap(microphone_, ready_);
            out[take - 1] = ready_[0];
            gathered_ = 0;
        }
        done += take;
    }
}

}  // namespace tavrin
