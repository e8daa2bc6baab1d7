#pragma once

// The cancellers' libraries take fixed blocks (WebRTC 10 ms); the capture hands over whatever its
// cycle holds. BlockEchoCanceller gathers any frame count into those blocks and gives the
// microphone back a constant block less one frame later, the least any frame count allows, and
// later still by what the library itself holds back.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/echo_canceller.h"

namespace tavrin {

// One canceller library, block by block. Every call but the constructor's runs on the I/O thread.
class EchoBlockProcessor {
  public:
    virtual ~EchoBlockProcessor() = default;
    virtual std::string_view name() const = 0;
    virtual std::size_t blockFrames() const = 0;
    // The frames the library holds the microphone back by beyond the block itself.
    virtual std::size_t delayFrames() const { return 0; }
    // One block (blockFrames() frames of each): the microphone in place, its echo removed.
    virtual void processBlock(std::span<const float> reference, std::span<float> microphone) noexcept = 0;
    // Forgets the echo path, before the next block or as soon as it can without waiting.
    virtual void forget() noexcept = 0;
};

class BlockEchoCanceller final : public EchoCanceller {
  public:
    explicit BlockEchoCanceller(std::unique_ptr<EchoBlockProcessor> processor);

    std::string_view name() const override { return processor_->name(); }
    std::size_t latencyFrames() const override { return block_ - 1 + processor_->delayFrames(); }
    void process(std::span<const float> reference, std::span<float> microphone) noexcept override;
    void reset() noexcept override { resetAsked_.store(true, std::memory_order_release); }

  private:
    std::unique_ptr<EchoBlockProcessor> processor_;
    std::size_t block_;
    // The block being gathered: `gathered_` frames of each so far.
    std::vector<float> reference_;
    std::vector<float> microphone_;
    std::size_t gathered_ = 0;
    // The last block processed, handed out from frame gathered_ + 1 on: before the first block it
    // holds the latency's silence.
    std::vector<float> ready_;
    std::atomic<bool> resetAsked_{false};
};

}  // namespace tavrin
