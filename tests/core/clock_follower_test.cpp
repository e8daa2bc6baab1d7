#include "core/clock_follower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

namespace tavrin {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kRunUsec = 10000;      // a mixer run
constexpr std::int64_t kReportUsec = 100000;  // a timing report

// What the simulated microphone hears: two tones, known at any position between frames.
double heard(double position) {
    const double seconds = position / kRate;
    return 0.4 * std::sin(2 * std::numbers::pi * 440 * seconds) +
           0.2 * std::sin(2 * std::numbers::pi * 2000 * seconds + 1.0);
}

struct DriftCase {
    const char* name;
    double ppm;                  // how much faster than ours the microphone's clock runs
    std::int64_t jitterUsec;     // the reports' error, either way
    bool exact;                  // the frames come out unaltered
    std::int64_t startUsec = 0;  // when the device starts delivering (reported at 0 before)
    // How much faster than ours the system audio's device runs (it has no reports when NaN), and
    // when its reports start moving (a sink that was idle before).
    double referencePpm = std::numeric_limits<double>::quiet_NaN();
    std::int64_t referenceStartUsec = 0;
};

// A microphone on a clock of its own, delivering 10 ms blocks and reported every 100 ms; the
// follower pulled at each mixer run of the local clock for `seconds`. Where it took its frames,
// found from what it gave (the device position each output frame came from), at two moments.
struct FollowedRun {
    std::vector<float> out;    // the last `kept` frames of output
    double distanceEarly = 0;  // the device's position at the end of a run less the position taken
    double distanceLate = 0;
    bool exact = false;
    double worstError = 0;  // against the tones at the best fractional position
};

// The position in the device's frames that the block `out` (ending at `deviceEnd` frames of the
// device) best matches at a step of `step`, searched near `guess`; and the worst error there.
std::pair<double, double> bestPosition(const std::vector<float>& out, double step, double guess) {
    const auto squaredError = [&](double position) {
        double sum = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double error = out[i] - heard(position + static_cast<double>(i) * step);
            sum += error * error;
        }
        return sum;
    };
    double best = guess;
    // The reports' error moves the fitted line by up to their jitter: a coarse look, then a fine one.
    for (const auto& [reach, stride] : {std::pair(16.0, 0.25), std::pair(0.3, 0.002)}) {
        const double centre = best;
        double bestSum = 1e300;
        for (double delta = -reach; delta <= reach; delta += stride) {
            if (const double sum = squaredError(centre + delta); sum < bestSum) {
                bestSum = sum;
                best = centre + delta;
            }
        }
    }
    // Frames that pass unaltered sit at a whole frame, between the fine look's steps.
    if (squaredError(std::round(best)) <= squaredError(best)) {
        best = std::round(best);
    }
    double worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        worst = std::max(worst, std::abs(out[i] - heard(best + static_cast<double>(i) * step)));
    }
    return {best, worst};
}

FollowedRun follow(const DriftCase& test, int seconds) {
    ClockFollower follower({.rate = kRate, .primeFrames = 1440, .backlogFrames = 9600, .longestPush = 24000});
    const double deviceRate = kRate * (1 + test.ppm * 1e-6);
    std::int64_t pushed = 0;
    std::int64_t pulled = 0;
    std::vector<float> block;
    std::vector<float> out;
    FollowedRun run;
    run.exact = true;
    std::uint32_t noise = 12345;
    for (std::int64_t now = kRunUsec; now <= seconds * 1000000LL; now += kRunUsec) {
        const auto running = static_cast<double>(std::max<std::int64_t>(now - test.startUsec, 0));
        const auto produced = static_cast<std::int64_t>(std::floor(running * deviceRate / 1e6));
        block.clear();
        for (; pushed < produced; ++pushed) {
            block.push_back(static_cast<float>(heard(static_cast<double>(pushed))));
        }
        follower.push(block);
        if (now % kReportUsec == 0) {
            noise = noise * 1664525u + 1013904223u;
            const std::int64_t error =
                test.jitterUsec == 0
                    ? 0
                    : static_cast<std::int64_t>(noise % (2 * test.jitterUsec + 1)) - test.jitterUsec;
            follower.observe(now + error, running * deviceRate / 1e6);
            if (!std::isnan(test.referencePpm)) {
                const auto moving =
                    static_cast<double>(std::max<std::int64_t>(now - test.referenceStartUsec, 0));
                follower.observeReference(now - error, moving * kRate * (1 + test.referencePpm * 1e-6) / 1e6);
            }
        }
        const std::int64_t due = now * kRate / 1000000 - pulled;
        out.assign(static_cast<std::size_t>(due), 0.0f);
        follower.pull(out, now);
        pulled += due;
        if (now > 3 * 1000000LL) {
            run.exact = run.exact && follower.exact();
        }
        const bool early = now == 20 * 1000000LL;
        const bool late = now == seconds * 1000000LL;
        if (early || late) {
            // The device's own position now, against where the follower took this run's frames.
            const double device = running * deviceRate / 1e6;
            // The input's frames per frame of the system audio's clock, which the mix keeps.
            const double reference = std::isnan(test.referencePpm) ? 0.0 : test.referencePpm;
            const double step = (1 + test.ppm * 1e-6) / (1 + reference * 1e-6);
            const double guess = device - follower.lag(now) - static_cast<double>(out.size()) * step;
            const auto [position, worst] = bestPosition(out, step, guess);
            (early ? run.distanceEarly : run.distanceLate) = device - position;
            run.worstError = std::max(run.worstError, worst);
            if (late) {
                run.out = out;
            }
        }
    }
    return run;
}

class ClockFollowerTest : public ::testing::TestWithParam<DriftCase> {};

// However far the microphone's clock is from the system audio's, the frames taken stay one
// distance behind its position, plus what the system audio's delay grows by (what keeps the
// microphone's track at one offset from the system audio), and the tones come out whole; on one
// clock they come out unaltered.
TEST_P(ClockFollowerTest, HoldsTheInputAtOneDistanceBehindItsDevice) {
    const FollowedRun run = follow(GetParam(), 60);
    // The system audio's delay grows by what its device runs ahead of ours: the input's with it.
    const double systemGain =
        std::isnan(GetParam().referencePpm) ? 0.0 : GetParam().referencePpm * 1e-6 * kRate * 40;
    EXPECT_NEAR(run.distanceLate - run.distanceEarly, systemGain, 3.0) << "the offset moved (frames)";
    EXPECT_LT(run.worstError, GetParam().exact ? 1e-6 : 2e-3);
    EXPECT_EQ(run.exact, GetParam().exact);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockFollowerTest,
    ::testing::Values(
        DriftCase{"one_clock", 0, 0, true}, DriftCase{"one_clock_reported_roughly", 0, 200, true},
        DriftCase{"faster_by_100_ppm", 100, 200, false}, DriftCase{"slower_by_100_ppm", -100, 200, false},
        DriftCase{"faster_by_500_ppm", 500, 0, false},
        // A device whose audio begins only a while after its recording did.
        DriftCase{"faster_by_100_ppm_starting_late", 100, 200, false, 1300000},
        // Both on one clock, which runs ahead of the mix's.
        DriftCase{"both_faster_by_80_ppm", 80, 200, true, 0, 80},
        DriftCase{"system_faster_by_80_ppm", 0, 200, false, 0, 80},
        DriftCase{"faster_by_100_ppm_than_the_system", 100, 200, false, 0, 0},
        // The system audio's sink stood still for its first seconds.
        DriftCase{"faster_by_100_ppm_than_a_sink_that_started_late", 100, 200, false, 0, 0, 3000000}),
    [](const auto& info) { return std::string(info.param.name); });

// A microphone that falls silent (a stalled device) gives silence, then its newest frames again,
// a jitter's worth in hand: no frame of it is repeated or made up meanwhile.
TEST(ClockFollowerStallTest, AnInputThatStopsComingGivesSilenceAndComesBack) {
    ClockFollower follower({.rate = kRate, .primeFrames = 480, .backlogFrames = 9600, .longestPush = 24000});
    std::vector<float> ramp(6000);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<float>(i + 1);
    }
    const auto pullRun = [&](std::size_t frames) {
        std::vector<float> out(frames, -1.0f);
        return std::pair(follower.pull(out, 0), out);
    };
    follower.push(std::span(ramp).first(4800));
    const auto [first, before] = pullRun(480);
    ASSERT_EQ(first, 480u);
    for (std::size_t i = 1; i < before.size(); ++i) {
        EXPECT_EQ(before[i], before[i - 1] + 1) << "a frame was repeated or left out at " << i;
    }
    const auto [dry, silence] = pullRun(480);
    EXPECT_LT(dry, 480u);
    EXPECT_EQ(silence.back(), 0.0f);
    follower.push(std::span(ramp).subspan(4800));
    const auto [again, after] = pullRun(480);
    ASSERT_EQ(again, 480u);
    // The newest frames less the jitter's worth and the interpolator's reach.
    EXPECT_EQ(after[0], ramp[6000 - 480 - 16]);
    EXPECT_EQ(after.back(), after[0] + 479);
}

}  // namespace
}  // namespace tavrin
