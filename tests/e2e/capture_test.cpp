// The capture command of the real binary on a private PipeWire session with real players.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/pulse_session.h"
#include "support/subprocess.h"
#include "support/tavrin_process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testing::AudioSession;
using testing::kAudibleLevel;
using testing::startCapture;
using testing::Subprocess;

// Runs the built tavrin binary as a child process, reads its audio from stdout and its log from
// stderr, and checks both. Most tests share one audio session: they start players, start a
// capture, cut whole frames from stdout, measure tone levels, then send a signal and check the
// exit status. A player has to be running before its tone is measured, and stdout has to be pumped
// for its bytes to be collected. The last two tests leave that session out, because they need a
// server that is absent or one that refuses.
std::vector<json> jsonLines(const Subprocess& process) {
    std::vector<json> lines;
    for (const std::string& line : process.errLines()) {
        // With exceptions turned off, a plain text line such as "Shutting down..." becomes a
        // discarded value instead of ending the test. It keeps its place in the result, so entry i
        // still matches stderr line i.
        lines.push_back(json::parse(line, nullptr, false));
    }
    return lines;
}

std::optional<json> firstOfType(const Subprocess& process, const std::string& type) {
    for (const json& line : jsonLines(process)) {
        // The object test has to come first: value() throws on anything that is not an object, and
        // discarded lines are still in the list.
        if (line.is_object() && line.value("message_type", "") == type) {
            return line;
        }
    }
    return std::nullopt;
}

class CaptureTest : public testing::AudioSessionSuite {
  protected:
    static std::unique_ptr<Subprocess> tavrin(const std::vector<std::string>& arguments) {
        return std::make_unique<Subprocess>(TAVRIN_BINARY, arguments);
    }

    // The bytes that arrive on stdout during `duration`, after a short settling time.
    static std::string audioDuring(Subprocess& process, std::chrono::milliseconds duration,
                                   std::size_t frameBytes) {
        // The condition is never true, so the time limit alone ends the wait. Output is still
        // collected meanwhile, and everything up to here is left out of the result.
        process.pumpUntil([] { return false; }, 400ms);
        std::size_t from = process.out().size();
        // Rounds the start down to a frame boundary, counted from the first stdout byte. With
        // 4-byte frames, 1003 becomes 1000; starting at 1003 would decode every sample from the
        // wrong bytes.
        from -= from % frameBytes;
        process.pumpUntil([] { return false; }, duration);
        const std::size_t length = process.out().size() - from;
        // Drops an incomplete last frame: from 1000 to 2006 is 1006 bytes, of which 1004 are
        // returned.
        return process.out().substr(from, length - length % frameBytes);
    }

    static bool noneOfOursInTheGraph() {
        const std::string graph = session_->dump();
        // All three texts must be missing from one snapshot of the graph. The last one carries no
        // tavrin name, so such an entry left by another program would also make this false.
        return graph.find("tavrin-aggregate-device") == std::string::npos &&
               graph.find("\"tavrin\"") == std::string::npos &&
               graph.find("\"key\": \"target.object\"") == std::string::npos;
    }
};

// Pairs a stop signal with the log line that must acknowledge it. The name becomes the suffix of
// the test's name.
struct StopCase {
    const char* name;
    int signal;
    const char* line;
};

class StopTest : public CaptureTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, DefaultCaptureCarriesTheToneAndStopsCleanly) {
    auto player = session_->play(440, 0.5);
    auto capture = startCapture({});

    // Nothing is pumped between startCapture and this lookup, so the metadata line must already
    // have been collected when startCapture returns.
    const std::optional<json> metadata = firstOfType(*capture, "metadata");
    ASSERT_TRUE(metadata.has_value()) << capture->err();
    EXPECT_EQ((*metadata)["data"]["sample_rate"], 48000.0);
    EXPECT_EQ((*metadata)["data"]["channels_per_frame"], 1);
    EXPECT_EQ((*metadata)["data"]["bits_per_channel"], 32);
    EXPECT_EQ((*metadata)["data"]["is_float"], true);
    EXPECT_EQ((*metadata)["data"]["encoding"], "pcm_f32le");
    EXPECT_TRUE(firstOfType(*capture, "stream_start").has_value())
        << "no stream_start before the first audio byte";

    // 600 ms of mono float32 at 48000 Hz is about 48000 * 0.6 * 4 = 115200 bytes.
    const std::vector<float> samples = testing::floatSamples(audioDuring(*capture, 600ms, 4));
    EXPECT_GT(testing::toneLevel(samples, 48000, 440), kAudibleLevel);
    // Nothing plays at 1000 Hz. A low level here shows that the 440 Hz reading comes from the tone
    // and not from noise spread over all frequencies.
    EXPECT_LT(testing::toneLevel(samples, 48000, 1000), 0.01);

    capture->signal(GetParam().signal);
    const testing::ExitStatus status = capture->finish(10s);
    // Checked apart from the code, because a process ended by a signal has not exited, and its
    // code then means something else.
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << capture->err();
    const int received = capture->errLineIndex(GetParam().line);
    const int shutting = capture->errLineIndex("Shutting down...");
    const int stop = capture->errLineIndex("\"stream_stop\"");
    // Only the first index is tested against zero. The two comparisons that follow force the
    // others above it, so all three lines must exist, in this order.
    ASSERT_GE(received, 0) << capture->err();
    EXPECT_LT(received, shutting);
    EXPECT_LT(shutting, stop);
    // The whole output, including what was written during shutdown, must end on a complete 4-byte
    // sample.
    EXPECT_EQ(capture->out().size() % 4, 0u);
    EXPECT_TRUE(noneOfOursInTheGraph()) << session_->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopTest,
    ::testing::Values(StopCase{"SIGINT", SIGINT, "Received SIGINT, initiating graceful shutdown..."},
                      StopCase{"SIGTERM", SIGTERM, "Received SIGTERM, initiating graceful shutdown..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, StereoCarriesTheToneOnBothChannels) {
    auto player = session_->play(1000, 0.5);
    auto capture = startCapture({"--stereo"});
    const std::optional<json> metadata = firstOfType(*capture, "metadata");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ((*metadata)["data"]["channels_per_frame"], 2);
    // A stereo frame is two 4-byte floats. Rounding to 4 instead of 8 could start on the right
    // channel and swap the sides.
    const std::vector<float> samples = testing::floatSamples(audioDuring(*capture, 500ms, 8));
    for (int side = 0; side < 2; ++side) {
        // The player's amplitude is 0.5, so each side must measure between 0.45 and 0.55. A
        // channel that is silent or at half level fails.
        EXPECT_NEAR(testing::toneLevel(testing::channel(samples, 2, side), 48000, 1000), 0.5, 0.05) << side;
    }
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0);
}

TEST_F(CaptureTest, SampleRate16000KeepsTheTone) {
    auto player = session_->play(440, 0.5);
    auto capture = startCapture({"--sample-rate", "16000"});
    const std::optional<json> metadata = firstOfType(*capture, "metadata");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ((*metadata)["data"]["sample_rate"], 16000.0);
    // Only the rate was requested, yet the sample format changes with it: 16-bit integers here,
    // against 32-bit floats in the default capture.
    EXPECT_EQ((*metadata)["data"]["bits_per_channel"], 16);
    EXPECT_EQ((*metadata)["data"]["is_float"], false);
    EXPECT_EQ((*metadata)["data"]["encoding"], "pcm_s16le");
    // Frames are 2 bytes here, so 600 ms is about 16000 * 0.6 * 2 = 19200 bytes.
    const std::vector<float> samples = testing::int16Samples(audioDuring(*capture, 600ms, 2));
    EXPECT_GT(testing::toneLevel(samples, 16000, 440), kAudibleLevel);
    EXPECT_LT(testing::toneLevel(samples, 16000, 1000), 0.01);
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0);
}

TEST_F(CaptureTest, StdoutGrowsInWholeChunks) {
    auto player = session_->play(440, 0.5);
    auto capture = startCapture({"--chunk-duration", "0.05"});
    // 48000 / 20 is 2400 samples, times 4 bytes gives 9600 bytes per chunk.
    constexpr std::size_t kChunk = 48000 / 20 * 4;  // 0.05 s of mono float32
    for (int i = 0; i < 10; ++i) {
        // 37 ms does not divide the 50 ms chunk evenly, so the checks fall at shifting points of
        // the chunk period: 37, 24, 11, 48 ms and so on. A chunk written in pieces is more likely
        // to be seen half done.
        capture->pumpUntil([] { return false; }, 37ms);
        EXPECT_EQ(capture->out().size() % kChunk, 0u) << capture->out().size();
    }
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0);
    // Stopping must not append a shorter last chunk.
    EXPECT_EQ(capture->out().size() % kChunk, 0u);
}

// Both cases pass the pid of the 440 Hz player. Including it leaves 440 Hz to be heard; excluding
// it leaves the 1000 Hz player, so the two frequencies trade places.
struct SelectionCase {
    const char* name;
    const char* option;
    double heard;
    double absent;
};

class SelectionTest : public CaptureTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, TakesOnlyTheSelectedPlayer) {
    // At 0.4 each, the two tones together peak at no more than 0.8, below full scale.
    auto chosen = session_->play(440, 0.4);
    auto other = session_->play(1000, 0.4);
    ASSERT_TRUE(session_->waitForNode("pw-play", 2s));
    // The wait above names the program and not a process, so this pause gives both players more
    // time to appear before the capture looks up the pid.
    std::this_thread::sleep_for(300ms);
    auto capture = startCapture({GetParam().option, std::to_string(chosen->pid())});
    const std::vector<float> samples = testing::floatSamples(audioDuring(*capture, 500ms, 4));
    EXPECT_GT(testing::toneLevel(samples, 48000, GetParam().heard), kAudibleLevel) << capture->err();
    EXPECT_LT(testing::toneLevel(samples, 48000, GetParam().absent), 0.01);
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Options, SelectionTest,
                         ::testing::Values(SelectionCase{"include", "--include-processes", 440, 1000},
                                           SelectionCase{"exclude", "--exclude-processes", 1000, 440}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, AnUnknownProcessFailsTheCapture) {
    // Uses the plain launcher, which only starts the process, since no audio is expected from this
    // run.
    auto capture = tavrin({"--include-processes", "999999"});
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    const int failed = capture->errLineIndex("Failed to translate process IDs to audio objects");
    // Must stop the test on failure: a negative index cast to size_t below would read far outside
    // the list.
    ASSERT_GE(failed, 0) << capture->err();
    EXPECT_NE(capture->errLines()[static_cast<std::size_t>(failed)].find("\"failed_pids\":\"999999\""),
              std::string::npos);
    EXPECT_EQ(capture->errLines().back(), "Error: failure");
    EXPECT_TRUE(capture->out().empty());
}

TEST_F(CaptureTest, AHostThatStopsReadingNeverGlitchesOtherPlayers) {
    auto player = session_->play(1000, 0.5);
    ASSERT_TRUE(session_->waitForNode("pw-play", 2s));
    testing::SpeakerRecorder speakers(*session_);
    auto capture = startCapture({});
    capture->pumpUntil([] { return false; }, 300ms);

    // Marked before the stall begins, so that the 5 seconds examined cover it.
    const std::size_t from = speakers.mark();
    // At 48000 * 4 = 192000 bytes per second, a default 64 KiB Linux pipe fills in about a third
    // of a second, so tavrin spends nearly all of the 5 s with a host that takes nothing.
    capture->pauseStdout(true);
    capture->pumpUntil([] { return false; }, 5000ms);
    capture->pauseStdout(false);

    // The speakers' 1000 Hz tone has no gap in the 5 seconds.
    const std::vector<float> heard = speakers.left(from, 5000ms);
    // Allows 960 samples, or 20 ms, to be missing at the end. A much shorter recording could pass
    // the gap check without covering the stall.
    ASSERT_GE(heard.size(), 5u * 48000 - 960);
    // A stalled graph would be silent for the whole 5 s; a recorder on a busy machine drops a block or two.
    EXPECT_LE(testing::longestGapMs(heard, 48000, 0.3), 200.0) << "the other player glitched";

    // tavrin goes on once the host reads again.
    const std::size_t before = capture->out().size();
    // One further second of audio, 192000 bytes, is more than a default pipe could have held back,
    // so its backlog alone does not satisfy this.
    EXPECT_TRUE(capture->waitForStdoutBytes(before + 48000 * 4, 5s));
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0) << capture->err();
    EXPECT_GE(capture->errLineIndex("\"stream_stop\""), 0);
}

TEST(CaptureWithoutServerTest, FailsWithAClearErrorWithinSeconds) {
    const std::string empty = std::filesystem::temp_directory_path() / "tavrin-no-audio-server";
    std::filesystem::create_directories(empty);
    Subprocess::Options options;
    // Both runtime directories point at the empty one, so the socket name pipewire-0 leads to no
    // server, even on a machine that runs one.
    options.extraEnvironment = {"XDG_RUNTIME_DIR=" + empty, "PIPEWIRE_RUNTIME_DIR=" + empty,
                                "PIPEWIRE_REMOTE=pipewire-0"};
    const auto begin = std::chrono::steady_clock::now();
    Subprocess capture(TAVRIN_BINARY, {}, options);
    const testing::ExitStatus status = capture.finish(10s);
    // Tighter than the 10 s given to finish, so a slow failure is reported as such instead of
    // passing.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_GE(capture.errLineIndex("Failed to connect to the audio server"), 0) << capture.err();
    EXPECT_EQ(capture.errLines().back().rfind("Error: ", 0), 0u);
}

// A server that refuses part of a capture (here PulseAudio the mute sink, as it refuses to load
// modules) fails it, and its words reach the line that reports the failure, which a host shows.
TEST(RefusedCaptureTest, TheServersWordsReachTheErrorLine) {
    if (!testing::PulseSession::daemonAvailable()) {
        GTEST_SKIP() << "no PulseAudio daemon (scripts/install-deps --tests unpacks one)";
    }
    testing::PulseSession pulse("--disallow-module-loading=yes");
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    Subprocess::Options options;
    options.extraEnvironment = {"TAVRIN_AUDIO_BACKEND=pulse"};
    Subprocess capture(TAVRIN_BINARY, {"--mute"}, options);
    const testing::ExitStatus status = capture.finish(10s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1) << capture.err();
    const int line = capture.errLineIndex("Failed to add tap to aggregate device");
    ASSERT_GE(line, 0) << capture.err();
    // Unlike jsonLines, this parse throws on malformed text, which fails the test.
    const auto entry = nlohmann::json::parse(capture.errLines()[static_cast<std::size_t>(line)]);
    EXPECT_EQ(entry["message_type"], "error");
    // What follows is PulseAudio's own word for the refusal (its wording varies by version).
    const std::string reason = entry["data"]["context"].value("reason", "");
    EXPECT_EQ(reason.rfind("cannot create the mute sink: ", 0), 0u) << capture.err();
    // The prefix alone is not enough: some text from the server must follow it.
    EXPECT_GT(reason.size(), std::string("cannot create the mute sink: ").size()) << capture.err();
    EXPECT_EQ(capture.errLines().back(), "Error: failure");
}

}  // namespace
}  // namespace tavrin
