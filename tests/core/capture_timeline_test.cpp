// The stall and gap timeline on scripted servers, fed the clock as the I/O thread feeds it: a look
// every 10 ms, with the audio a 1 kHz server sent by then.

#include "core/capture_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Kind = CaptureTimeline::Report::Kind;
using Nanoseconds = CaptureTimeline::Nanoseconds;

constexpr std::uint32_t kRate = 1000;
constexpr Nanoseconds kLookEvery = 10'000'000;
constexpr Nanoseconds kStallAfter = 400'000'000;

enum class Step {
    play,  // sends its audio as the clock goes
    skip,  // sends nothing; what it would have sent is never sent
    hold,  // sends nothing, then all of it at once
    miss,  // runs without the capture, as a graph whose clock tells the cycles missed
    slow,  // sends its audio a little slower than the clock (by 0.05 %)
    stop,  // the capture stops
};

struct Action {
    Step step;
    int milliseconds = 0;
};

struct Told {
    Kind kind;
    double gapSeconds;
    double stalledSeconds;
};

struct TimelineCase {
    const char* name;
    std::vector<Action> script;
    std::vector<Told> told;
};

// Plays a script against a started timeline and keeps what it tells.
class ScriptedServer {
  public:
    ScriptedServer() { timeline_.start(0, now_); }

    void run(const Action& action) {
        const int looks = action.milliseconds / 10;
        switch (action.step) {
            case Step::play:
            case Step::slow:
                for (int i = 0; i < looks; ++i) {
                    sent_ += action.step == Step::slow ? 9.995 : 10;
                    arrive(static_cast<std::uint64_t>(sent_));
                }
                return;
            case Step::skip:
                for (int i = 0; i < looks; ++i) {
                    look(kLookEvery);
                }
                return;
            case Step::hold:
                for (int i = 0; i < looks; ++i) {
                    look(kLookEvery);
                }
                sent_ += action.milliseconds;
                arrive(static_cast<std::uint64_t>(sent_), 0);
                return;
            case Step::miss:
                // The missed frames count with the ones that come, at the next cycle.
                missed_ += static_cast<std::uint64_t>(action.milliseconds);
                sent_ += action.milliseconds;
                for (int i = 0; i < looks; ++i) {
                    look(kLookEvery);
                }
                return;
            case Step::stop:
                timeline_.missed(missed_, now_, true, [this](const auto& report) { note(report); });
                timeline_.stop(arrival_, now_, [this](const auto& report) { note(report); });
                return;
        }
    }

    const std::vector<Told>& told() const { return told_; }

  private:
    void note(const CaptureTimeline::Report& report) {
        told_.push_back({report.kind, report.gapSeconds, report.stalledSeconds});
    }
    void arrive(std::uint64_t frames, Nanoseconds after = kLookEvery) {
        now_ += after;
        arrival_ = {frames, now_};
        look(0);
    }
    void look(Nanoseconds after) {
        now_ += after;
        const auto tell = [this](const CaptureTimeline::Report& report) { note(report); };
        timeline_.missed(missed_, now_, false, tell);
        timeline_.look(arrival_, now_, kStallAfter, tell);
    }

    CaptureTimeline timeline_{kRate};
    Nanoseconds now_ = 1'000'000'000;
    double sent_ = 0;
    std::uint64_t missed_ = 0;
    CaptureTimeline::Arrival arrival_;
    std::vector<Told> told_;
};

const TimelineCase kCases[] = {
    {"AudioThatComesLateAndThenAtOnceIsNoGap", {{Step::play, 500}, {Step::hold, 250}, {Step::play, 800}}, {}},
    {"AShortSkipIsOneGapOnceItHasStood",
     {{Step::play, 500}, {Step::skip, 250}, {Step::play, 800}},
     {{Kind::gap, 0.25, 0}}},
    {"AGapJustUnderATenthIsJitter", {{Step::play, 500}, {Step::skip, 90}, {Step::play, 800}}, {}},
    {"AStallIsToldOnceAndItsReturnWithTheGap",
     {{Step::play, 500}, {Step::skip, 900}, {Step::play, 800}},
     {{Kind::stalled, 0, 0.4}, {Kind::returned, 0.9, 0.9}}},
    {"AStallThatLastsIsToldOnce", {{Step::play, 500}, {Step::skip, 3000}}, {{Kind::stalled, 0, 0.4}}},
    {"AStopDuringAStallTellsTheEndAsAGap",
     {{Step::play, 500}, {Step::skip, 700}, {Step::stop}},
     {{Kind::stalled, 0, 0.4}, {Kind::stoppedInGap, 0.7, 0}}},
    {"AStopDuringAGapTellsIt",
     {{Step::play, 500}, {Step::skip, 200}, {Step::play, 100}, {Step::stop}},
     {{Kind::stoppedInGap, 0.2, 0}}},
    {"AReturnNotYetToldIsToldAtTheStop",
     {{Step::play, 500}, {Step::skip, 600}, {Step::play, 100}, {Step::stop}},
     {{Kind::stalled, 0, 0.4}, {Kind::returned, 0.6, 0.6}}},
    {"MissedCyclesAreToldOnceToTheFrameAndNotAgainByTheArrivals",
     {{Step::play, 300},
      {Step::miss, 40},
      {Step::play, 30},
      {Step::miss, 40},
      {Step::play, 30},
      {Step::miss, 40},
      {Step::play, 30},
      {Step::miss, 40},
      {Step::play, 1200},
      {Step::miss, 20},
      {Step::stop}},
     {{Kind::gap, 0.16, 0}, {Kind::gap, 0.02, 0}}},
    {"AServerClockThatRunsSlowIsFollowed", {{Step::play, 200}, {Step::slow, 20000}, {Step::stop}}, {}},
};

void PrintTo(const TimelineCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(CaptureTimelineTest, TellsEveryStretchTheStreamLacksOnce) {
    ScriptedServer server;
    for (const Action& action : GetParam().script) {
        server.run(action);
    }
    const auto& told = server.told();
    ASSERT_EQ(told.size(), GetParam().told.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
        const Told& want = GetParam().told[i];
        EXPECT_EQ(told[i].kind, want.kind) << "report " << i;
        // The lowest lag follows the clock by a thousandth: a gap told after half a second is
        // that much short, no more.
        EXPECT_NEAR(told[i].gapSeconds, want.gapSeconds, 0.002) << "report " << i;
        EXPECT_NEAR(told[i].stalledSeconds, want.stalledSeconds, 0.011) << "report " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTimelineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
