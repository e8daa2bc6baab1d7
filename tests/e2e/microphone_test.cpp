// The capture command with --microphone on a private PipeWire session: a virtual microphone fed a
// known signal beside a player of another.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/known_signal.h"
#include "support/subprocess.h"
#include "support/tavrin_process.h"
#include "support/virtual_microphone.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kAudibleLevel;
using testing::kSilentLevel;
using testing::Player;
using testing::startCapture;
using testing::Subprocess;
using testing::VirtualMicrophone;

json metadataOf(const Subprocess& capture) {
    for (const std::string& line : capture.errLines()) {
        const json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("message_type", "") == "metadata") {
            return parsed["data"];
        }
    }
    return nullptr;
}

// The first line with this message, or null.
json lineOf(const Subprocess& capture, const std::string& message, std::size_t from = 0) {
    const std::vector<std::string> lines = capture.errLines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const json parsed = json::parse(lines[i], nullptr, false);
        if (parsed.is_object() && parsed.contains("data") && parsed["data"].is_object() &&
            parsed["data"].value("message", "") == message) {
            return parsed["data"];
        }
    }
    return nullptr;
}

class MicrophoneTest : public testing::AudioSessionSuite {
  protected:
    // Both players leave their PIDs out: the microphone's feed is a playback stream too.
    static std::vector<std::string> leaveOut(const std::vector<const Subprocess*>& players) {
        std::vector<std::string> arguments{"--exclude-processes"};
        for (const Subprocess* player : players) {
            arguments.push_back(std::to_string(player->pid()));
        }
        return arguments;
    }

    // What the capture's last channel and the others held over `duration`, from now on.
    struct Tracks {
        std::vector<float> system;  // the first system channel
        std::vector<float> microphone;
    };
    static Tracks tracksDuring(Subprocess& capture, int channels, std::chrono::milliseconds duration) {
        const std::size_t frameBytes = 4 * static_cast<std::size_t>(channels);
        capture.pumpUntil([] { return false; }, 300ms);
        std::size_t from = capture.out().size();
        from -= from % frameBytes;
        capture.pumpUntil([] { return false; }, duration);
        std::vector<float> samples = testing::floatSamples(capture.out(), from);
        samples.resize(samples.size() - samples.size() % static_cast<std::size_t>(channels));
        return {testing::channel(samples, channels, 0), testing::channel(samples, channels, channels - 1)};
    }
};

class MicrophoneLayoutTest : public MicrophoneTest, public ::testing::WithParamInterface<bool> {};

// Each frame holds the system channels, then the microphone's, each exactly what was played into
// it: nothing lost, doubled or altered on either track, and nothing of one on the other.
TEST_P(MicrophoneLayoutTest, EachTrackHoldsItsSignalSampleForSample) {
    const bool stereo = GetParam();
    const int channels = stereo ? 3 : 2;
    VirtualMicrophone microphone("tavrin-test-mic", "Test Microphone");
    ASSERT_TRUE(microphone.ok());
    const std::vector<float> system = testing::knownSignal(48000 * 3 / 2);
    const std::vector<float> voice = testing::knownSignal(48000 * 3 / 2, 7);
    const std::string systemPath = session_->dir() + "/mic-system.wav";
    const std::string voicePath = session_->dir() + "/mic-voice.wav";
    testing::writeStereoWav(systemPath, system);
    // pw-play may end a few buffers before the end of its file, and a virtual source then repeats
    // its last buffer: the feed ends with silence.
    std::vector<float> fed = voice;
    fed.resize(voice.size() + 48000 / 2, 0.0f);
    testing::writeWav(voicePath, fed, 1);

    // Both players start once the capture runs: their whole signals go in. The microphone's feed
    // waits for its link, and the capture leaves it out of the system audio.
    auto feed = microphone.feed(voicePath);
    std::vector<std::string> options = leaveOut({feed.get()});
    options.insert(options.end(), {"--microphone-device", microphone.name()});
    if (stereo) {
        options.push_back("--stereo");
    }
    auto capture = startCapture(options);
    ASSERT_TRUE(capture->waitForStderr("\"stream_start\"", 5s)) << capture->err();
    auto player = session_->playFile(Player::pwPlay, systemPath);
    ASSERT_TRUE(microphone.startFeed());
    EXPECT_TRUE(player->waitForExit(10s) && feed->waitForExit(10s)) << "a player did not finish";
    capture->pumpUntil([] { return false; }, 300ms);
    capture->signal(SIGINT);
    ASSERT_EQ(capture->finish(10s).code, 0) << capture->err();

    const json metadata = metadataOf(*capture);
    EXPECT_EQ(metadata.value("channels_per_frame", 0), channels);
    EXPECT_EQ(metadata.value("capture_mode", ""), "audio_and_microphone");
    EXPECT_EQ(metadata.value("device_uid", ""), microphone.name());
    EXPECT_EQ(metadata.value("device_name", ""), microphone.description());
    EXPECT_EQ(metadata["channel_tracks"],
              stereo ? json({"system", "system", "microphone"}) : json({"system", "microphone"}));

    std::vector<float> samples = testing::floatSamples(capture->out());
    samples.resize(samples.size() - samples.size() % channels);
    for (int index = 0; index < channels; ++index) {
        const bool isMicrophone = index == channels - 1;
        SCOPED_TRACE(isMicrophone ? "microphone" : "system channel " + std::to_string(index));
        const std::vector<float>& signal = isMicrophone ? voice : system;
        const std::vector<float> track = testing::channel(samples, channels, index);
        const auto found = testing::findSignal(track, signal);
        ASSERT_TRUE(found) << "nothing of the signal is in the track";
        EXPECT_LT(found->second, 4800u) << "more than 0.1 s of the start is missing";
        const testing::SignalWalk walk = testing::walkSignal(track, found->first, signal, found->second);
        EXPECT_EQ(walk.differing, 0u) << "the track departs from the signal after " << walk.firstDifference;
        // A player that was late for a cycle leaves a cycle of silence and goes on where it
        // stopped; pw-play may end a few buffers before the end of its file.
        EXPECT_EQ(walk.skipped, 0u);
        EXPECT_LE(walk.played - walk.paused, signal.size() - found->second) << "audio after the signal";
        EXPECT_GE(walk.played - walk.paused + 4800, signal.size() - found->second)
            << "more than the last 0.1 s of the signal is missing";
        EXPECT_FALSE(testing::findSignal(track, isMicrophone ? system : voice)) << "the other track leaks in";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MicrophoneLayoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "stereo" : "mono"; });

// Without a device named, the capture takes the default input, and the next one when the user
// changes it mid-capture; the system audio goes on throughout.
TEST_F(MicrophoneTest, TakesTheDefaultInputAndFollowsItWhenItChanges) {
    VirtualMicrophone first("tavrin-test-mic-a", "First Microphone");
    VirtualMicrophone second("tavrin-test-mic-b", "Second Microphone");
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first.makeDefault());
    const std::string firstTone = session_->dir() + "/mic-300.wav";
    const std::string secondTone = session_->dir() + "/mic-700.wav";
    testing::writeWav(firstTone, testing::toneSamples(300, 8), 1);
    testing::writeWav(secondTone, testing::toneSamples(700, 8), 1);
    auto player = session_->play(440, 0.5);
    auto firstFeed = first.feed(firstTone);
    auto secondFeed = second.feed(secondTone);
    ASSERT_TRUE(first.startFeed() && second.startFeed());

    std::vector<std::string> options = leaveOut({firstFeed.get(), secondFeed.get()});
    options.push_back("--microphone");
    auto capture = startCapture(options);
    const Tracks before = tracksDuring(*capture, 2, 500ms);
    EXPECT_GT(testing::toneLevel(before.microphone, 48000, 300), kAudibleLevel) << capture->err();
    EXPECT_LT(testing::toneLevel(before.microphone, 48000, 700), kSilentLevel);
    EXPECT_EQ(metadataOf(*capture).value("device_uid", ""), first.name());

    const std::size_t linesBefore = capture->errLines().size();
    ASSERT_TRUE(second.makeDefault());
    const bool taken =
        capture->pumpUntil([&] { return !lineOf(*capture, "Microphone taken", linesBefore).is_null(); }, 3s);
    ASSERT_TRUE(taken) << "no \"Microphone taken\" line: " << capture->err();
    EXPECT_EQ(lineOf(*capture, "Microphone taken", linesBefore)["context"].value("device_uid", ""),
              second.name())
        << capture->err();
    const Tracks after = tracksDuring(*capture, 2, 500ms);
    EXPECT_GT(testing::toneLevel(after.microphone, 48000, 700), kAudibleLevel) << capture->err();
    EXPECT_LT(testing::toneLevel(after.microphone, 48000, 300), kSilentLevel);
    for (const Tracks* tracks : {&before, &after}) {
        EXPECT_GT(testing::toneLevel(tracks->system, 48000, 440), kAudibleLevel);
        EXPECT_LT(testing::toneLevel(tracks->system, 48000, 300), kSilentLevel);
    }
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0) << capture->err();
}

// The frames of each gap of the microphone's track that the capture told on lines with this
// message, in order, from its line `from` on.
std::vector<long> toldMicrophoneGaps(const Subprocess& capture, const std::string& message,
                                     std::size_t from = 0) {
    std::vector<long> told;
    const std::vector<std::string> lines = capture.errLines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const json parsed = json::parse(lines[i], nullptr, false);
        const json data = parsed.is_object() ? parsed.value("data", json::object()) : json::object();
        const json context = data.is_object() ? data.value("context", json::object()) : json::object();
        if (data.is_object() && data.value("message", std::string()) == message &&
            context.value("track", std::string()) == "microphone") {
            told.push_back(std::stol(context.value("gap_frames", std::string("-1"))));
        }
    }
    return told;
}

constexpr const char* kMicrophoneBack =
    "The microphone is back; its channel was silence while it was missing";

// A microphone that is not there at the start stops nothing: the capture says so, its channel is
// silence, the system audio comes as ever, and once it arrives the silence before it is told as a
// gap of its track, to the frame.
TEST_F(MicrophoneTest, AMicrophoneMissingAtTheStartIsToldAndItsGapWhenItArrives) {
    VirtualMicrophone microphone("tavrin-test-late-mic", "Late Microphone");
    microphone.remove();
    const std::vector<float> voice = testing::knownSignal(48000 * 2, 7);
    const std::string voicePath = session_->dir() + "/late-voice.wav";
    testing::writeWav(voicePath, voice, 1);
    auto feed = microphone.feed(voicePath);
    auto player = session_->play(440, 0.5);
    std::vector<std::string> options = leaveOut({feed.get()});
    options.insert(options.end(), {"--microphone-device", microphone.name()});
    auto capture = startCapture(options);
    const Tracks tracks = tracksDuring(*capture, 2, 500ms);
    EXPECT_GT(testing::toneLevel(tracks.system, 48000, 440), kAudibleLevel) << capture->err();
    EXPECT_EQ(testing::peak(tracks.microphone), 0.0);
    const json missing = lineOf(*capture, "The microphone is not there; its channel is silence until it is");
    ASSERT_FALSE(missing.is_null()) << capture->err();
    EXPECT_EQ(missing["context"].value("device_uid", ""), microphone.name());
    const json metadata = metadataOf(*capture);
    EXPECT_EQ(metadata.value("device_uid", ""), microphone.name());
    EXPECT_FALSE(metadata.contains("device_name"));

    microphone.add();
    ASSERT_TRUE(microphone.startFeed());
    capture->pumpUntil([&] { return !toldMicrophoneGaps(*capture, kMicrophoneBack).empty(); }, 3s);
    capture->pumpUntil([] { return false; }, 300ms);
    capture->signal(SIGINT);
    ASSERT_EQ(capture->finish(10s).code, 0) << capture->err();
    std::vector<float> samples = testing::floatSamples(capture->out());
    samples.resize(samples.size() - samples.size() % 2);
    const std::vector<float> track = testing::channel(samples, 2, 1);
    const auto found = testing::findSignal(track, voice);
    ASSERT_TRUE(found) << "nothing of the microphone's signal is in its channel";
    EXPECT_LT(found->second, 4800u) << "more than 0.1 s of the microphone's signal is missing";
    // Silence from the stream's first frame up to the microphone's signal: the gap.
    EXPECT_EQ(toldMicrophoneGaps(*capture, kMicrophoneBack), std::vector{static_cast<long>(found->first)})
        << capture->err();
    EXPECT_EQ(testing::peak(std::vector<float>(track.begin(), track.begin() + found->first)), 0.0);
}

// A microphone unplugged mid-capture stops nothing: the capture says so, the system audio goes on
// sample for sample, the microphone is taken again when it is back, and the silence between its
// sound before and after is told as a gap of its track, to the frame.
TEST_F(MicrophoneTest, AMicrophoneUnpluggedAndPluggedInAgainIsTakenAgainAndItsGapIsTold) {
    VirtualMicrophone microphone("tavrin-test-mic", "Test Microphone");
    ASSERT_TRUE(microphone.ok());
    const std::vector<float> system = testing::knownSignal(48000 * 3);
    const std::vector<float> before = testing::knownSignal(48000 * 3, 7);
    const std::vector<float> after = testing::knownSignal(48000, 9);
    const std::string systemPath = session_->dir() + "/unplug-system.wav";
    const std::string beforePath = session_->dir() + "/unplug-before.wav";
    const std::string afterPath = session_->dir() + "/unplug-after.wav";
    testing::writeStereoWav(systemPath, system);
    testing::writeWav(beforePath, before, 1);
    testing::writeWav(afterPath, after, 1);
    // The microphone sounds before the capture starts; the second player waits for its return.
    auto firstFeed = microphone.feed(beforePath);
    auto secondFeed = microphone.feed(afterPath);
    ASSERT_TRUE(microphone.startFeed());
    std::vector<std::string> options = leaveOut({firstFeed.get(), secondFeed.get()});
    options.insert(options.end(), {"--microphone-device", microphone.name()});
    auto capture = startCapture(options);
    ASSERT_TRUE(capture->waitForStderr("\"stream_start\"", 5s)) << capture->err();
    auto player = session_->playFile(Player::pwPlay, systemPath);
    capture->pumpUntil([] { return false; }, 700ms);

    const std::size_t linesBeforeUnplugging = capture->errLines().size();
    microphone.remove();
    ASSERT_TRUE(capture->waitForStderr("The microphone is not there", 3s)) << capture->err();
    capture->pumpUntil([] { return false; }, 500ms);
    const std::size_t linesBefore = capture->errLines().size();
    microphone.add();
    ASSERT_TRUE(microphone.startFeed());
    capture->pumpUntil([&] { return !lineOf(*capture, "Microphone taken", linesBefore).is_null(); }, 3s);
    EXPECT_FALSE(lineOf(*capture, "Microphone taken", linesBefore).is_null()) << capture->err();
    capture->pumpUntil(
        [&] { return !toldMicrophoneGaps(*capture, kMicrophoneBack, linesBeforeUnplugging).empty(); }, 3s);

    EXPECT_TRUE(player->waitForExit(10s)) << "the player did not finish";
    capture->pumpUntil([] { return false; }, 300ms);
    capture->signal(SIGINT);
    ASSERT_EQ(capture->finish(10s).code, 0) << capture->err();
    std::vector<float> samples = testing::floatSamples(capture->out());
    samples.resize(samples.size() - samples.size() % 2);
    const std::vector<float> track = testing::channel(samples, 2, 0);
    const auto found = testing::findSignal(track, system);
    ASSERT_TRUE(found);
    const testing::SignalWalk walk = testing::walkSignal(track, found->first, system, found->second);
    EXPECT_EQ(walk.differing, 0u) << "the system audio departs from the signal after "
                                  << walk.firstDifference;
    EXPECT_EQ(walk.skipped, 0u);
    EXPECT_GE(walk.played - walk.paused + 4800, system.size() - found->second);

    // The microphone's channel: the first signal up to the unplugging, silence, then the second
    // signal from its start; that silence is the gap told.
    const std::vector<float> voice = testing::channel(samples, 2, 1);
    const auto second = testing::findSignal(voice, after);
    ASSERT_TRUE(second) << "the second signal is not in the microphone's channel";
    EXPECT_LT(second->second, 4800u) << "more than 0.1 s of the second signal's start is missing";
    std::size_t end = second->first;
    while (end > 0 && voice[end - 1] == 0.0f) {
        --end;
    }
    ASSERT_GE(end, 4800u) << "no sound before the silence";
    const std::vector<float> lastBefore(voice.begin() + static_cast<long>(end) - 4800, voice.begin() + end);
    const auto first = testing::findSignal(lastBefore, before);
    ASSERT_TRUE(first && first->first == 0)
        << "the first signal is not what the channel held before the silence";
    EXPECT_EQ(testing::walkSignal(lastBefore, 0, before, first->second).differing, 0u);
    EXPECT_EQ(toldMicrophoneGaps(*capture, kMicrophoneBack, linesBeforeUnplugging),
              std::vector{static_cast<long>(second->first - end)})
        << capture->err();
    const testing::SignalWalk afterWalk = testing::walkSignal(voice, second->first, after, second->second);
    EXPECT_EQ(afterWalk.differing, 0u);
    // Every gap the capture told with a microphone names its track.
    for (const std::string& line : capture->errLines()) {
        const json parsed = json::parse(line, nullptr, false);
        const json data = parsed.is_object() ? parsed.value("data", json::object()) : json::object();
        const json context = data.is_object() ? data.value("context", json::object()) : json::object();
        if (context.is_object() && context.contains("gap_frames")) {
            EXPECT_TRUE(context.contains("track")) << line;
        }
    }
}

}  // namespace
}  // namespace tavrin
