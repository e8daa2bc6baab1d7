#pragma once

// The cancellers' libraries take fixed blocks (WebRTC 10 ms); the capture hands over whatever its
// cycle holds. BlockEchoCanceller gathers any frame count into those blocks and gives the
// microphone back a constant block less one frame later, the least any frame count allows, and
// later still by what the library itself holds back. For a library that follows only short echo
// paths it also lines the reference up with the echo (EchoDelayEstimator).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/echo_canceller.h"
#include "core/echo_delay_estimator.h"

namespace tavrin {

// One canceller library, block by block. processBlock() and forget() run on the I/O thread; the
// rest tells what the library is, the same for its whole life.
class EchoBlockProcessor {
  public:
    virtual ~EchoBlockProcessor() = default;
    virtual std::string_view name() const = 0;
    virtual std::size_t blockFrames() const = 0;
    // The frames the library holds the microphone back by beyond the block itself.
    virtual std::size_t delayFrames() const { return 0; }
    // How much later than the reference the echo may come for the library to find it by itself.
    virtual double reachSeconds() const = 0;
    // One block (blockFrames() frames of each): the microphone in place, its echo removed.
    virtual void processBlock(std::span<const float> reference, std::span<float> microphone) noexcept = 0;
    // Forgets the echo path, before the next block or as soon as it can without waiting.
    virtual void forget() noexcept = 0;
};

class BlockEchoCanceller final : public EchoCanceller {
  public:
    BlockEchoCanceller(std::unique_ptr<EchoBlockProcessor> processor, std::uint32_t rate);

    std::string_view name() const override { return processor_->name(); }
    std::size_t latencyFrames() const override { return block_ - 1 + processor_->delayFrames(); }
    void process(std::span<const float> reference, std::span<float> microphone) noexcept override;
    void reset() noexcept override { resetAsked_.store(true, std::memory_order_release); }

    // The longest echo path followed: 300 ms from the speakers' output to the microphone, and the
    // room's reverberation after it.
    static constexpr double kLongestEchoSeconds = 0.4;
    // Where the library reaches less far, the reference it is given is held back by the delay
    // found, less this margin: the echo then comes about as late as the library handles best.
    static constexpr double kAlignedEchoSeconds = 0.01;

  private:
    // The last frames of a signal, to be read a fixed delay after they came.
    class DelayLine {
      public:
        DelayLine(std::size_t longest, std::size_t block) : frames_(longest + block, 0.0F) {}
        // Keeps `block`, and puts in `out` the frames that came `delay` before each of its frames.
        void pass(std::span<const float> block, std::size_t delay, std::span<float> out) noexcept;

      private:
        std::vector<float> frames_;
        std::size_t newest_ = 0;  // where the next block goes
    };
    // For a library of short reach: the reference it is given is held back by the echo's delay,
    // and until an echo is found at all (headphones, or none yet) the microphone goes out as it
    // came, for the library would still duck the talker while the far end talks.
    struct Alignment {
        Alignment(std::uint32_t rate, std::size_t block, std::size_t libraryDelay);
        EchoDelayEstimator estimator;
        DelayLine reference;
        std::vector<float> held;  // the block the library is given
        std::size_t delay = 0;
        std::size_t margin;
        std::size_t leastChange;   // the delay moves only by more than this
        std::size_t forgetChange;  // and the library forgets its echo path for a move longer than this
        std::size_t holdFrames;    // and only to an estimate that held this long
        std::size_t candidate = 0;
        std::size_t heldFor = 0;
        bool echoFound = false;
        // The microphone as it came, as late as the library's output.
        DelayLine microphone;
        std::size_t libraryDelay;
        std::vector<float> unprocessed;
    };
    // The reference block the library is given: held back when aligning, and the library made to
    // forget what it learnt when the delay moves.
    std::span<const float> alignedReference() noexcept;
    // The library's output block, or the microphone as it came while no echo has been found.
    void passUntilEchoFound() noexcept;

    std::unique_ptr<EchoBlockProcessor> processor_;
    std::size_t block_;
    // The block being gathered: `gathered_` frames of each so far.
    std::vector<float> reference_;
    std::vector<float> microphone_;
    std::size_t gathered_ = 0;
    // The last block processed, handed out from frame gathered_ + 1 on: before the first block it
    // holds the latency's silence.
    std::vector<float> ready_;
    std::optional<Alignment> alignment_;
    std::atomic<bool> resetAsked_{false};
};

}  // namespace tavrin
