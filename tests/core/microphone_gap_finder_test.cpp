#include "core/microphone_gap_finder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Cycles of 100 frames; the graph's word may come up to 1000 frames late.
constexpr std::uint64_t kLook = 1000;

struct Step {
    MicrophoneGapFinder::Cycle cycle;
    bool carrying;
};
// A cycle with sound throughout, one silent throughout, and one with sound from `from` to `to`.
Step sound(bool carrying = true) {
    return {{100, 0, 100}, carrying};
}
Step silent(bool carrying = true) {
    return {{100, 0, 0}, carrying};
}
Step part(std::uint64_t from, std::uint64_t to, bool carrying) {
    return {{100, from, to}, carrying};
}
std::vector<Step> times(int count, Step step) {
    return std::vector<Step>(static_cast<std::size_t>(count), step);
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct GapCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint64_t> told;    // the stretches that ended, in order
    std::optional<std::uint64_t> open;  // the one under way after the last cycle
};

class MicrophoneGapFinderTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(MicrophoneGapFinderTest, CountsTheSilenceAroundTheGraphsWordToTheFrame) {
    MicrophoneGapFinder finder(kLook);
    std::vector<std::uint64_t> told;
    for (const Step& step : GetParam().steps) {
        if (const auto gap = finder.cycle(step.cycle, step.carrying)) {
            told.push_back(*gap);
        }
    }
    EXPECT_EQ(told, GetParam().told);
    EXPECT_EQ(finder.open(), GetParam().open);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, MicrophoneGapFinderTest,
    ::testing::Values(
        // The server removed the links two cycles before we heard of it, and linked the next
        // microphone a cycle before we heard of that.
        GapCase{"removed_then_told",
                {sound(), sound(), silent(), silent(), silent(false), silent(false), silent(), sound()},
                {500},
                std::nullopt},
        // We dropped the links (another default input) before the server stopped carrying them.
        GapCase{"told_before_the_last_sound",
                {sound(), sound(false), sound(false), silent(false), silent(false), sound()},
                {200},
                std::nullopt},
        GapCase{"heard_before_it_was_told",
                {sound(), silent(false), silent(false), sound(false), sound(false), sound()},
                {200},
                std::nullopt},
        // Sound that ends and begins within a cycle: 70 frames, two cycles, 60 frames.
        GapCase{"to_the_frame_within_cycles",
                {sound(), part(0, 30, true), silent(false), silent(false), part(60, 100, true)},
                {330},
                std::nullopt},
        GapCase{"not_there_at_the_start",
                times(4, silent(false)) + std::vector{silent(), sound()},
                {500},
                std::nullopt},
        // Back but silent for as long as the word may be late: the word says where it ended.
        GapCase{"back_and_silent",
                std::vector{sound()} + times(3, silent(false)) + times(10, silent()),
                {300},
                std::nullopt},
        // Silence of its own for longer than the word may be late: no more than that is counted.
        GapCase{"long_silence_of_its_own",
                times(15, silent()) + std::vector{silent(false), silent(false), sound()},
                {1200},
                std::nullopt},
        // Silence of its own just before we dropped its links, then its sound again: the
        // stretch is the silence after that sound.
        GapCase{"own_silence_before_an_early_word",
                {sound(), silent(), sound(false), silent(false), silent(false), sound()},
                {200},
                std::nullopt},
        // One input for another with no silence between: no stretch.
        GapCase{"switched_without_silence", {sound(), sound(false), sound(), sound()}, {}, std::nullopt},
        GapCase{"gone_again_before_it_was_heard",
                {sound(), silent(false), silent(), silent(false), silent(), sound()},
                {400},
                std::nullopt},
        GapCase{"two_stretches",
                {sound(), silent(false), sound(), sound(), silent(false), silent(false), sound()},
                {100, 200},
                std::nullopt},
        GapCase{"still_missing", std::vector{sound()} + times(3, silent(false)), {}, 300},
        GapCase{"heard_but_not_told_yet", {sound(), silent(false), silent(false), sound(false)}, {}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
