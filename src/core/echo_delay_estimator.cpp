#include "core/echo_delay_estimator.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {

constexpr double kStepsPerSecond = 1000.0;
// What is compared fades over about four seconds, so that a new delay wins within a few seconds.
constexpr double kKept = 1.0 - 1.0 / (4.0 * kStepsPerSecond);
// The slow means follow over about a fifth of a second.
constexpr double kMeanFollows = 1.0 / (0.2 * kStepsPerSecond);
// A reference quieter than this (mean magnitude, about -60 dBFS) is not playing.
constexpr double kPlaying = 1e-3;
// The reference must have played for about a second of the last four, the best lag must stand
// this far above the mean of all of them,
constexpr double kLeastPlayedSteps = 0.6 * kStepsPerSecond;
constexpr double kStandsOut = 3.0;
// and the microphone's loudness must follow the reference's that closely there (as a correlation:
// an echo gives 0.5 to 0.9 even while the near talker talks too, a microphone that hears none
// 0.2 at most), for a delay to be told.
constexpr double kLeastLikeness = 0.3;
// The echo begins where the lags come within this of the best one.
constexpr double kEdge = 0.5;

}  // namespace

EchoDelayEstimator::EchoDelayEstimator(std::uint32_t rate, double longestSeconds)
    : framesPerStep_(std::max<std::size_t>(static_cast<std::size_t>(rate / kStepsPerSecond), 1)),
      history_(static_cast<std::size_t>(longestSeconds * kStepsPerSecond) + 1, 0.0F),
      alike_(history_.size(), 0.0) {}

void EchoDelayEstimator::add(std::span<const float> reference, std::span<const float> microphone) noexcept {
    const std::size_t frames = std::min(reference.size(), microphone.size());
    for (std::size_t i = 0; i < frames; ++i) {
        referenceSum_ += std::abs(reference[i]);
        microphoneSum_ += std::abs(microphone[i]);
        if (++summed_ == framesPerStep_) {
            addEnvelope(static_cast<float>(referenceSum_ / static_cast<double>(framesPerStep_)),
                        static_cast<float>(microphoneSum_ / static_cast<double>(framesPerStep_)));
            referenceSum_ = 0.0;
            microphoneSum_ = 0.0;
            summed_ = 0;
        }
    }
}

void EchoDelayEstimator::addEnvelope(float reference, float microphone) noexcept {
    referenceMean_ += kMeanFollows * (reference - referenceMean_);
    microphoneMean_ += kMeanFollows * (microphone - microphoneMean_);
    newest_ = newest_ == 0 ? history_.size() - 1 : newest_ - 1;
    history_[newest_] = static_cast<float>(reference - referenceMean_);
    const double heard = microphone - microphoneMean_;
    // alike_[lag] pairs the microphone now with the reference `lag` steps ago.
    const std::size_t size = history_.size();
    const std::size_t wrapped = size - newest_;
    for (std::size_t lag = 0; lag < wrapped; ++lag) {
        alike_[lag] = kKept * alike_[lag] + heard * history_[newest_ + lag];
    }
    for (std::size_t lag = wrapped; lag < size; ++lag) {
        alike_[lag] = kKept * alike_[lag] + heard * history_[lag - wrapped];
    }
    activeSteps_ = kKept * activeSteps_ + (reference > kPlaying ? 1.0 : 0.0);
    heardEnergy_ = kKept * heardEnergy_ + heard * heard;
    playedEnergy_ = kKept * playedEnergy_ + double{history_[newest_]} * history_[newest_];
}

std::optional<std::size_t> EchoDelayEstimator::delayFrames() const noexcept {
    if (activeSteps_ < kLeastPlayedSteps) {
        return std::nullopt;
    }
    const auto best = std::max_element(alike_.begin(), alike_.end());
    double mean = 0.0;
    for (double value : alike_) {
        mean += std::abs(value);
    }
    mean /= static_cast<double>(alike_.size());
    const double likeness = *best / std::sqrt(heardEnergy_ * playedEnergy_ + 1e-30);
    if (*best <= 0.0 || *best < kStandsOut * mean || likeness < kLeastLikeness) {
        return std::nullopt;
    }
    // The room's reflections follow the direct sound and smear the peak later: its rising edge is
    // where the echo begins.
    const auto begins =
        std::find_if(alike_.begin(), best, [&](double value) { return value >= kEdge * *best; });
    return static_cast<std::size_t>(begins - alike_.begin()) * framesPerStep_;
}

void EchoDelayEstimator::reset() noexcept {
    referenceSum_ = microphoneSum_ = 0.0;
    summed_ = 0;
    referenceMean_ = microphoneMean_ = 0.0;
    std::fill(history_.begin(), history_.end(), 0.0F);
    std::fill(alike_.begin(), alike_.end(), 0.0);
    activeSteps_ = 0.0;
    heardEnergy_ = playedEnergy_ = 0.0;
}

}  // namespace tavrin
