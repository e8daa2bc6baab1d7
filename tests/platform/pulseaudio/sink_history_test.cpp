#include "platform/pulseaudio/sink_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavrin::pulseaudio {
namespace {

// A sink's monitor as frames whose left channel tells them apart (0 for silence) and whose right
// is the same; the stream's recording begins at the frame valued `head`.
struct HistoryCase {
    const char* name;
    std::vector<float> monitor;
    std::uint64_t appeared;  // where the stream appeared: the search starts here
    float head;              // the first frame of the stream's own recording (4 frames from it)
    SinkHistory::Look look;
    std::uint64_t from = 0;  // the start found, when found
    std::uint64_t to = 0;
};

class SinkHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

constexpr std::size_t kSilence = 3;
constexpr std::size_t kLongest = 6;
constexpr std::size_t kKept = 16;

// A history of `kKept` frames that was given `monitor`, the same on both channels.
SinkHistory historyOf(const std::vector<float>& monitor) {
    SinkHistory history(kKept);
    std::vector<float> stereo;
    for (const float value : monitor) {
        stereo.push_back(value);
        stereo.push_back(value);
    }
    history.append(stereo);
    return history;
}

TEST_P(SinkHistoryTest, FindsTheStartOfAStreamBeforeItsRecording) {
    const HistoryCase& c = GetParam();
    const SinkHistory history = historyOf(c.monitor);
    std::vector<float> head;
    for (float value = c.head; value < c.head + 4; ++value) {
        head.push_back(value);
        head.push_back(value);
    }
    SinkHistory::Start start;
    ASSERT_EQ(history.findStart(head, c.appeared, kSilence, kLongest, start), c.look);
    if (c.look == SinkHistory::Look::found) {
        EXPECT_EQ(start.from, c.from);
        EXPECT_EQ(start.to, c.to);
        std::vector<float> copied(2 * (start.to - start.from));
        history.copy(start.from, start.to, copied);
        for (std::size_t i = 0; i < copied.size() / 2; ++i) {
            EXPECT_EQ(copied[2 * i], c.monitor[start.from + i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkHistoryTest,
    ::testing::Values(
        // Silence, the stream's first frames (1, 2), then what its recording holds (3...).
        HistoryCase{"after_silence", {0, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 0, 3, SinkHistory::Look::found, 4, 6},
        // A silence of the stream's own shorter than the sink's is kept with it.
        HistoryCase{
            "short_gap_kept", {0, 0, 0, 1, 0, 0, 2, 3, 4, 5, 6}, 0, 3, SinkHistory::Look::found, 3, 7},
        // Another sound before the silence that precedes the stream is left out.
        HistoryCase{"earlier_sound_left_out",
                    {9, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6},
                    0,
                    3,
                    SinkHistory::Look::found,
                    5,
                    7},
        // The recording was there before the stream played: nothing to add.
        HistoryCase{"nothing_before", {0, 0, 0, 3, 4, 5, 6}, 0, 3, SinkHistory::Look::found, 3, 3},
        // No silence since the stream appeared: everything since is its own.
        HistoryCase{
            "no_silence_since_it_appeared", {9, 9, 1, 2, 3, 4, 5, 6}, 2, 3, SinkHistory::Look::found, 2, 4},
        // The monitor has not brought the recording's first frames yet.
        HistoryCase{"not_yet", {0, 0, 1, 2, 3, 4}, 0, 3, SinkHistory::Look::notYet},
        // Longer than a start can be: another sound than the stream's.
        HistoryCase{
            "too_long", {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6}, 0, 3, SinkHistory::Look::notThere},
        // Where it appeared has passed out of the history.
        HistoryCase{"passed_out",
                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 4, 5, 6},
                    1,
                    3,
                    SinkHistory::Look::notThere},
        // Never found while more than a start's worth came since it appeared.
        HistoryCase{
            "never_came", {0, 0, 0, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, 0, 3, SinkHistory::Look::notThere}),
    [](const auto& info) { return std::string(info.param.name); });

// What a muted stream played on a sink before it was moved: its sound from where it appeared to
// the sink's silence after it.
struct SoundCase {
    const char* name;
    std::vector<float> monitor;
    std::uint64_t appeared;
    std::uint64_t from;
    std::uint64_t to;
};

class SinkSoundTest : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SinkSoundTest, FindsWhatAStreamPlayedThere) {
    const SoundCase& c = GetParam();
    const SinkHistory::Start sound = historyOf(c.monitor).soundFrom(c.appeared, kSilence);
    EXPECT_EQ(sound.from, c.from);
    EXPECT_EQ(sound.to, c.to);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkSoundTest,
    ::testing::Values(
        // Silence, the stream's sound (1, 2, 3), the sink's silence after it, another sound later.
        SoundCase{"between_silences", {0, 0, 1, 2, 3, 0, 0, 0, 0, 7}, 0, 2, 5},
        // A silence of the stream's own shorter than the sink's is part of its sound.
        SoundCase{"short_gap_kept", {0, 1, 0, 0, 2, 0, 0, 0}, 0, 1, 5},
        // Its sound goes on to what the sink has brought so far.
        SoundCase{"still_sounding", {0, 0, 1, 2, 0, 3}, 0, 2, 6},
        // Nothing played since it appeared.
        SoundCase{"none", {5, 0, 0, 0, 0}, 1, 5, 5},
        // Where it appeared has passed out of the history.
        SoundCase{"passed_out", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::pulseaudio
