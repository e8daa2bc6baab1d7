#pragma once

// How long what the speakers play takes to come back in the microphone (output latency and the
// room): where the lags at which the microphone's loudness follows the reference's over the last
// seconds rise to the closest. WebRTC 0.3's filter follows an echo up to about 60 ms away and finds
// no later one by itself: the reference it is given is held back by what this finds, so that the
// echo lies within the filter's reach. Fed block by block: no clock or thread of its own, no allocation
// after construction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin {

class EchoDelayEstimator {
  public:
    // Lags up to `longestSeconds`, at a resolution of a millisecond.
    EchoDelayEstimator(std::uint32_t rate, double longestSeconds);

    // The next frames of each, in step (any number).
    void add(std::span<const float> reference, std::span<const float> microphone) noexcept;
    // The delay in frames; none until the reference has played a few seconds and one lag stands
    // out from the others.
    std::optional<std::size_t> delayFrames() const noexcept;
    // Starts again from nothing (another output device plays).
    void reset() noexcept;

  private:
    void addEnvelope(float reference, float microphone) noexcept;

    std::size_t framesPerStep_;
    // The loudness of each over the step being summed.
    double referenceSum_ = 0.0;
    double microphoneSum_ = 0.0;
    std::size_t summed_ = 0;
    // Slow means, taken away so that only the changes of loudness are compared.
    double referenceMean_ = 0.0;
    double microphoneMean_ = 0.0;
    // The reference's loudness changes, newest at `newest_`, one a step.
    std::vector<float> history_;
    std::size_t newest_ = 0;
    // How much the microphone followed the reference at each lag, fading with time.
    std::vector<double> alike_;
    double activeSteps_ = 0.0;  // steps in which the reference played, fading likewise
    // The energy of each's loudness changes, fading likewise: what the closest lag is measured by.
    double heardEnergy_ = 0.0;
    double playedEnergy_ = 0.0;
};

}  // namespace tavrin
