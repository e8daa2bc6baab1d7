/*
 * Fits a straight line through a device's position reports, giving its rate against local time and
 * its position at a given moment. observe splits local time into stretches and keeps one report of
 * each, the one furthest ahead of the nominal rate. When a report falls in another stretch, the
 * kept one enters a ring and fit runs least squares over the ring. Times and positions count from
 * the first report after a reset, and at adds that origin back.
 */
#include "core/clock_line.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

ClockLine::ClockLine(std::uint32_t rate) : rate_(rate), times_(kStretches), positions_(kStretches) {}

// A slope of 1 with no error reads as the nominal rate until a new fit. The next report becomes
// the new origin.
void ClockLine::reset() {
    points_ = 0;
    next_ = 0;
    reported_ = false;
    fitted_ = false;
    slope_ = 1;
    slopeError_ = 0;
}

void ClockLine::observe(std::int64_t localUsec, double position) {
    if (!reported_) {
        reported_ = true;
        firstUsec_ = localUsec;
        firstPosition_ = position;
        stretch_ = 0;
        foremostTime_ = 0;
        foremostPosition_ = 0;
    }
    const double time = static_cast<double>(localUsec - firstUsec_) / 1e6;
    const double relative = position - firstPosition_;
    const std::int64_t stretch = (localUsec - firstUsec_) / kStretchUsec;
    if (stretch != stretch_) {
        // A device that stalled (or started only after its reports did) moved far less, or more,
        // between two stretches than the time between them: its line begins again from this one.
        if (points_ > 0) {
            const std::size_t last = (next_ + kStretches - 1) % kStretches;
            const double moved = foremostPosition_ - positions_[last];
            const double expected = (foremostTime_ - times_[last]) * rate_;
            if (std::abs(moved - expected) > kJumpSeconds * rate_) {
                // The slope and intercept keep their old values until enough new stretches are in;
                // only fitted_ tells that they are out of date.
                points_ = 0;
                next_ = 0;
                fitted_ = false;
            }
        }
        times_[next_] = foremostTime_;
        positions_[next_] = foremostPosition_;
        next_ = (next_ + 1) % kStretches;
        points_ = std::min(points_ + 1, kStretches);
        stretch_ = stretch;
        foremostTime_ = time;
        foremostPosition_ = relative;
        // At rate 48000, a report of 47900 frames at 1 s stands at -100; one of 52790 at 1.1 s
        // stands at -10 and replaces it.
        fit();
    } else if (relative - time * rate_ > foremostPosition_ - foremostTime_ * rate_) {
        foremostTime_ = time;
        foremostPosition_ = relative;
    }
}

void ClockLine::fit() {
    // Finished stretches only: the foremost report of one under way may not have come yet.
    if (points_ < kFewestStretches) {
        return;
    }
    double meanTime = 0;
    double meanPosition = 0;
    for (std::size_t i = 0; i < points_; ++i) {
        meanTime += times_[i];
        meanPosition += positions_[i];
    }
    meanTime /= static_cast<double>(points_);
    meanPosition /= static_cast<double>(points_);
    double covariance = 0;
    double variance = 0;
    for (std::size_t i = 0; i < points_; ++i) {
        const double time = times_[i] - meanTime;
        covariance += time * (positions_[i] - meanPosition);
        variance += time * time;
    }
    const double perSecond = covariance / variance;
    slope_ = perSecond / rate_;
    intercept_ = meanPosition - perSecond * meanTime;
    double residuals = 0;
    for (std::size_t i = 0; i < points_; ++i) {
        const double residual = positions_[i] - intercept_ - perSecond * times_[i];
        residuals += residual * residual;
    }
    // The slope's standard error, as a fraction of the nominal rate like slope_; the line's two
    // parameters take two points off the divisor.
    slopeError_ = std::sqrt(residuals / static_cast<double>(points_ - 2) / variance) / rate_;
    fitted_ = true;
}

double ClockLine::at(std::int64_t localUsec) const {
    const double seconds = static_cast<double>(localUsec - firstUsec_) / 1e6;
    return firstPosition_ + intercept_ + slope_ * rate_ * seconds;
}

}  // namespace tavrin
