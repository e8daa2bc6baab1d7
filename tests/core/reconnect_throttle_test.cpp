/*
 * Replays scripted runs of calls on a ReconnectThrottle and checks the boolean that each call
 * returns. Every table case gets a fresh throttle and passes in its own time points, so nothing
 * sleeps. An answer depends on the calls before it, so the order of steps within a case matters. A
 * separate test follows everConnected(), calling failed() without a time.
 */
#include "core/reconnect_throttle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

enum class Op { mayAttempt, failed, succeeded };

struct Step {
    Op op;
    std::chrono::milliseconds at;  // from the start of the case; unused by `succeeded`
    // The expected return value: for `mayAttempt` whether a try is allowed, for `failed` whether
    // to log the failure, for `succeeded` whether a lost connection came back.
    bool answer;
};

struct ThrottleCase {
    const char* name;
    std::vector<Step> steps;
};

// A retry time of one second throughout.
const std::vector<ThrottleCase> kCases = {
    {"AFirstAttemptIsAllowed", {{Op::mayAttempt, 0ms, true}}},
    {"CallsFailAtOnceUntilTheRetryTimeHasPassed",
     {{Op::failed, 0ms, true},
      {Op::mayAttempt, 0ms, false},
      {Op::mayAttempt, 999ms, false},
      {Op::mayAttempt, 1000ms, true}}},
    {"OnlyTheFirstFailureOfARunIsToBeLogged",
     {{Op::failed, 0ms, true},
      {Op::failed, 1000ms, false},
      {Op::failed, 2000ms, false},
      // The retry time counts from the last failure, not the first.
      {Op::mayAttempt, 2500ms, false},
      {Op::mayAttempt, 3000ms, true}}},
    {"ASuccessBeforeAnyFailureIsNoReturn", {{Op::succeeded, 0ms, false}, {Op::mayAttempt, 0ms, true}}},
    {"ASuccessAfterFailuresIsNoReturnWithoutAnEarlierConnection",
     {{Op::failed, 0ms, true}, {Op::mayAttempt, 1000ms, true}, {Op::succeeded, 1000ms, false}}},
    {"ASuccessAfterALostConnectionIsAReturn",
     {{Op::succeeded, 0ms, false},
      {Op::failed, 100ms, true},
      {Op::failed, 1100ms, false},
      {Op::succeeded, 2100ms, true},
      // Said once: the next success ends no run.
      {Op::succeeded, 2200ms, false}}},
    {"ASuccessEndsTheRunSoTheNextFailureIsLoggedAndThrottledAgain",
     {{Op::failed, 0ms, true},
      {Op::succeeded, 1000ms, false},
      {Op::mayAttempt, 1001ms, true},
      {Op::failed, 1500ms, true},
      {Op::mayAttempt, 2000ms, false},
      {Op::succeeded, 2500ms, true}}},
};

class ReconnectThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ReconnectThrottleTest, AnswersEachStep) {
    ReconnectThrottle throttle(1s);
    // Steps are offsets from one hour past the clock's epoch, so a step at 0 ms differs from a
    // default time point and no result depends on the real time.
    const auto start = ReconnectThrottle::Clock::time_point{} + 1h;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        bool answer = false;
        switch (step.op) {
            case Op::mayAttempt:
                answer = throttle.mayAttempt(start + step.at);
                break;
            case Op::failed:
                answer = throttle.failed(start + step.at);
                break;
            case Op::succeeded:
                answer = throttle.succeeded();
                break;
        }
        // A wrong answer does not end the case: later steps still run, and the index, counted from
        // 0, tells apart steps that share a time.
        EXPECT_EQ(answer, step.answer) << "step " << index << " at " << step.at.count() << " ms";
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReconnectThrottleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReconnectThrottleTest, RemembersAnEarlierConnectionThroughAFailure) {
    ReconnectThrottle throttle(1s);
    EXPECT_FALSE(throttle.everConnected());
    throttle.failed();
    EXPECT_FALSE(throttle.everConnected());
    throttle.succeeded();
    // The flag records that a connection was once made, not that one is up, so this failure must
    // leave it set.
    throttle.failed();
    EXPECT_TRUE(throttle.everConnected());
}

}  // namespace
}  // namespace tavrin
