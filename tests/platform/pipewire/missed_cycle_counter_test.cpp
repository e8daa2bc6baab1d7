#include "platform/pipewire/missed_cycle_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::pipewire {
namespace {

struct CountCase {
    const char* name;
    std::vector<GraphClock> cycles;  // as the node finds the clock, cycle after cycle
    double missed;                   // the seconds the last cycle says went by without the node
};

GraphClock at(std::uint64_t position, std::uint64_t duration = 1024, std::uint32_t id = 30,
              std::uint32_t rate = 48000) {
    return {id, position, duration, 1, rate};
}

class MissedCycleCounterTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(MissedCycleCounterTest, CountsOnlyTheCyclesOfOneClockThatWentByWithoutTheNode) {
    MissedCycleCounter counter;
    double missed = -1;
    for (const GraphClock& clock : GetParam().cycles) {
        missed = counter.cycle(clock);
    }
    EXPECT_DOUBLE_EQ(missed, GetParam().missed);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, MissedCycleCounterTest,
    ::testing::Values(
        CountCase{"first_cycle", {at(5000)}, 0}, CountCase{"next_cycle", {at(0), at(1024)}, 0},
        CountCase{"one_missed", {at(0), at(2048)}, 1024.0 / 48000},
        CountCase{"two_missed", {at(0), at(1024), at(4096)}, 2048.0 / 48000},
        // The quantum changed: the cycle before says where this one begins.
        CountCase{"shorter_cycles", {at(0, 1024), at(1024, 256), at(1280, 256)}, 0},
        CountCase{"missed_after_a_change", {at(0, 1024), at(1024, 256), at(1536, 256)}, 256.0 / 48000},
        CountCase{"another_driver", {at(0), at(900000, 1024, 31)}, 0},
        CountCase{"another_rate", {at(0), at(4096, 1024, 30, 44100)}, 0},
        CountCase{"a_quarter_second", {at(0), at(1024 + 12288)}, 12288.0 / 48000},
        // Ten seconds and more: a clock that started again.
        CountCase{"a_clock_restarted", {at(0), at(1024 + 480000)}, 0},
        CountCase{"just_short_of_ten_seconds", {at(0), at(1024 + 479999)}, 479999.0 / 48000},
        CountCase{"clock_went_back", {at(9000), at(100)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MissedCycleCounterResetTest, ANodeThatStoppedTakingPartStartsAfresh) {
    MissedCycleCounter counter;
    EXPECT_EQ(counter.cycle(at(0)), 0);
    counter.reset();
    EXPECT_EQ(counter.cycle(at(50 * 1024)), 0);
    EXPECT_DOUBLE_EQ(counter.cycle(at(52 * 1024)), 1024.0 / 48000);
}

}  // namespace
}  // namespace tavrin::pipewire
