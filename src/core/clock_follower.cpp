#include "core/clock_follower.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin {

namespace {

// The zeroth-order modified Bessel function, for the Kaiser window.
double besselI0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

constexpr double kKaiserBeta = 8.0;

}  // namespace

ClockFollower::ClockFollower(const Settings& settings)
    : settings_(settings),
      ring_(settings.backlogFrames + settings.primeFrames + settings.longestPush + 4 * kHalfTaps),
      kernel_(static_cast<std::size_t>(kPhases + 1) * 2 * kHalfTaps),
      device_(settings.rate),
      reference_(settings.rate) {
    // Row p holds the coefficients for a position p / kPhases past a whole frame: tap j weighs the
    // frame j - kHalfTaps + 1 after that whole frame.
    const double norm = besselI0(kKaiserBeta);
    for (int phase = 0; phase <= kPhases; ++phase) {
        const double fraction = static_cast<double>(phase) / kPhases;
        for (int tap = 0; tap < 2 * kHalfTaps; ++tap) {
            const double distance = tap - kHalfTaps + 1 - fraction;
            const double sinc =
                distance == 0 ? 1.0 : std::sin(std::numbers::pi * distance) / (std::numbers::pi * distance);
            const double edge = distance / kHalfTaps;
            const double window =
                std::abs(edge) >= 1 ? 0.0 : besselI0(kKaiserBeta * std::sqrt(1 - edge * edge)) / norm;
            kernel_[static_cast<std::size_t>(phase) * 2 * kHalfTaps + static_cast<std::size_t>(tap)] =
                static_cast<float>(sinc * window);
        }
    }
}

void ClockFollower::reset() {
    received_ = 0;
    position_ = 0;
    running_ = false;
    lost_ = false;
    device_.reset();
    locked_ = false;
    exact_ = true;
}

void ClockFollower::resetReference() {
    reference_.reset();
}

void ClockFollower::push(std::span<const float> frames) {
    const std::size_t capacity = ring_.size();
    if (frames.size() > capacity) {
        received_ += static_cast<std::int64_t>(frames.size() - capacity);
        frames = frames.subspan(frames.size() - capacity);
    }
    for (const float value : frames) {
        ring_[static_cast<std::size_t>(received_ % static_cast<std::int64_t>(capacity))] = value;
        ++received_;
    }
    // What the interpolator still needs behind the next frame must be there.
    if (running_ &&
        static_cast<double>(received_ - static_cast<std::int64_t>(capacity)) > position_ - 2 * kHalfTaps) {
        lost_ = true;
    }
}

void ClockFollower::observe(std::int64_t localUsec, double position) {
    if (running_) {  // a device that has not started yet, or has just started again, has no pace to tell
        device_.observe(localUsec, position);
    }
}

void ClockFollower::observeReference(std::int64_t localUsec, double position) {
    reference_.observe(localUsec, position);
}

double ClockFollower::referenceGain(std::int64_t since, std::int64_t nowUsec) const {
    if (!reference_.fitted()) {
        return 0;
    }
    return (reference_.slope() - 1) * settings_.rate * static_cast<double>(nowUsec - since) / 1e6;
}

double ClockFollower::lag(std::int64_t nowUsec) const {
    return device_.fitted() ? device_.at(nowUsec) - position_ : 0.0;
}

float ClockFollower::sample(std::int64_t index) const {
    const auto capacity = static_cast<std::int64_t>(ring_.size());
    if (index < 0 || index >= received_ || index < received_ - capacity) {
        return 0.0f;
    }
    return ring_[static_cast<std::size_t>(index % capacity)];
}

float ClockFollower::at(double position) const {
    const double whole = std::floor(position);
    const auto index = static_cast<std::int64_t>(whole);
    const double fraction = position - whole;
    if (fraction == 0) {
        return sample(index);
    }
    const double scaled = fraction * kPhases;
    const int phase = std::min(static_cast<int>(scaled), kPhases - 1);
    const auto weight = static_cast<float>(scaled - phase);
    const float* low = &kernel_[static_cast<std::size_t>(phase) * 2 * kHalfTaps];
    const float* high = low + 2 * kHalfTaps;
    float sum = 0;
    for (int tap = 0; tap < 2 * kHalfTaps; ++tap) {
        const float coefficient = low[tap] + weight * (high[tap] - low[tap]);
        sum += coefficient * sample(index - kHalfTaps + 1 + tap);
    }
    return sum;
}

std::size_t ClockFollower::pull(std::span<float> out, std::int64_t nowUsec) {
    const auto prime = static_cast<std::int64_t>(settings_.primeFrames);
    const auto held = [&] { return received_ - static_cast<std::int64_t>(std::floor(position_)); };
    if (running_ && (lost_ || held() > static_cast<std::int64_t>(settings_.backlogFrames) + kHalfTaps)) {
        running_ = false;  // it ran away: taken again from its newest frames
    }
    if (!running_) {
        if (received_ < prime + 2 * kHalfTaps) {
            std::fill(out.begin(), out.end(), 0.0f);
            return 0;
        }
        // Taken again: the device's clock is followed afresh (it may have stalled or started late).
        running_ = true;
        lost_ = false;
        locked_ = false;
        exact_ = true;
        device_.reset();
        position_ = static_cast<double>(received_ - kHalfTaps - prime);
    }

    double step = 1;
    // A system audio's clock that is reported is waited for: the input's rate means nothing
    // without it.
    if (device_.fitted() && (reference_.fitted() || !reference_.reported())) {
        // Marked again when the system audio's line comes or goes: its gain counts from there.
        if (!locked_ || referenceAtLock_ != reference_.fitted()) {
            referenceAtLock_ = reference_.fitted();
            lockedAt_ = nowUsec;
            mark_ = device_.at(nowUsec) - position_;
            locked_ = true;
        }
        const double error = device_.at(nowUsec) - referenceGain(lockedAt_, nowUsec) - mark_ - position_;
        const double rate = ratio();
        // Unaltered frames go on while the distance holds on what looks like one clock (rates
        // within kSameClock, or within three standard errors of the fit); they come back once the
        // distance is made good on one.
        const double uncertainty = std::hypot(device_.slopeError(), reference_.slopeError());
        const bool sameClock = std::abs(rate - 1) <= std::max(kSameClock, 3 * uncertainty);
        if (exact_ && (!sameClock || std::abs(error) > kLeaveExactFrames)) {
            exact_ = false;
        } else if (!exact_ && sameClock && std::abs(error) < 0.5) {
            position_ = std::round(position_);
            exact_ = true;
        }
        if (!exact_) {
            const double correction = std::clamp(rate - 1 + error / (kCorrectionSeconds * settings_.rate),
                                                 -kLargestCorrection, kLargestCorrection);
            step = 1 + correction;
        }
    }

    std::size_t taken = 0;
    for (; taken < out.size(); ++taken) {
        if (static_cast<std::int64_t>(std::floor(position_)) + kHalfTaps >= received_) {
            running_ = false;  // ran dry: in hand again before it goes on
            break;
        }
        out[taken] = at(position_);
        position_ += step;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), 0.0f);
    return taken;
}

}  // namespace tavrin
