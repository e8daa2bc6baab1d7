// The desktop changing under a capture, on a private PipeWire session with real players: streams
// that start during a muted capture play through in their own time whatever API they speak, a
// stream whose sink changes layout (a headset's call profile is MONO, HDMI is 5.1) is captured with
// both sides as that sink's own monitor gives them, and a user who sends a muted stream elsewhere
// keeps it there, captured throughout. None of it is worth an error line.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/subprocess.h"
#include "support/tavrin_process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::AudioSession;
using testing::Player;
using testing::Subprocess;

constexpr double kRate = 48000;
constexpr double kTone = 440;
constexpr double kNewcomer = 1000;
using testing::kAudibleLevel;
constexpr double kSilent = testing::kSilentLevel;
// Each side of the capture within 1 dB of the sink's own monitor.
const double kOneDb = std::pow(10.0, 1.0 / 20.0);

constexpr const char* kStereoSink = "tavrin-test-sink";  // the session's default
constexpr const char* kMonoSink = "tavrin-test-mono-sink";
constexpr const char* kSurroundSink = "tavrin-test-surround-sink";
constexpr const char* kOtherSink = "tavrin-test-other-sink";

bool run(const std::string& command) {
    const testing::ExitStatus status = testing::runProgram("/bin/sh", {"-c", command}, 10s).status;
    return status.exited && status.code == 0;
}

std::string output(const std::string& command) {
    const testing::RunResult result = testing::runProgram("/bin/sh", {"-c", command}, 10s);
    return result.out;
}

// A null sink of the test's, with the given channel positions. It is never suspended: WirePlumber
// 0.4 crashes when a sink waiting to be suspended is destroyed.
bool createSink(const std::string& name, const std::string& positions) {
    return run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + name +
               " media.class=Audio/Sink object.linger=true audio.position=[" + positions +
               "] monitor.channel-volumes=true session.suspend-timeout-seconds=0 }'");
}

// The graph's objects as pw-dump prints them.
nlohmann::json graph() {
    const nlohmann::json dump = nlohmann::json::parse(output("pw-dump"), nullptr, false);
    return dump.is_array() ? dump : nlohmann::json::array();
}

std::string prop(const nlohmann::json& object, const char* key) {
    const nlohmann::json* props =
        object.contains("info") && object["info"].is_object() && object["info"].contains("props")
            ? &object["info"]["props"]
            : nullptr;
    if (props == nullptr || !props->contains(key)) {
        return "";
    }
    const nlohmann::json& value = (*props)[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The playback stream node of a process: one whose client (or the node itself) carries its PID.
std::optional<int> streamOf(pid_t pid) {
    const std::string wanted = std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
        const nlohmann::json objects = graph();
        std::vector<std::string> clients;
        for (const auto& object : objects) {
            if (object.value("type", "") == "PipeWire:Interface:Client" &&
                prop(object, "application.process.id") == wanted) {
                clients.push_back(std::to_string(object.value("id", -1)));
            }
        }
        for (const auto& object : objects) {
            if (object.value("type", "") == "PipeWire:Interface:Node" &&
                prop(object, "media.class") == "Stream/Output/Audio" &&
                (prop(object, "application.process.id") == wanted ||
                 std::find(clients.begin(), clients.end(), prop(object, "client.id")) != clients.end())) {
                return object.value("id", -1);
            }
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// The name of the node of ours that muted streams play to.
std::string muteSinkName() {
    for (const auto& object : graph()) {
        const std::string name = prop(object, "node.name");
        if (name.rfind("tavrin-muted", 0) == 0) {
            return name;
        }
    }
    return "";
}

// A Pulse client's sink input index, as pactl numbers it.
std::optional<int> sinkInputOf(pid_t pid) {
    std::istringstream lines(output("pactl list sink-inputs"));
    std::optional<int> current;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) {
            current = std::stoi(line.substr(12));
        } else if (current && line.find("application.process.id = \"" + std::to_string(pid) + "\"") !=
                                  std::string::npos) {
            return current;
        }
    }
    return std::nullopt;
}

// The name of the sink that a player's stream plays on, as the PulseAudio clients see it.
std::optional<std::string> sinkOf(pid_t pid) {
    const std::optional<int> input = sinkInputOf(pid);
    if (!input) {
        return std::nullopt;
    }
    auto column = [](const std::string& table, const std::string& key) -> std::optional<std::string> {
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string first;
            std::string second;
            if (fields >> first >> second && first == key) {
                return second;
            }
        }
        return std::nullopt;
    };
    const std::optional<std::string> sink =
        column(output("pactl list short sink-inputs"), std::to_string(*input));
    return sink ? column(output("pactl list short sinks"), *sink) : std::nullopt;
}

// Waits up to `limit` for a condition that the session manager brings about in its own time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// What a sink's monitor carries, as stereo float32: the graph's own mixer folds its layout into two
// channels, the reference a capture of that sink is held against.
std::unique_ptr<Subprocess> recordSink(const std::string& sink) {
    auto recorder = std::make_unique<Subprocess>(
        "/usr/bin/pw-record",
        std::vector<std::string>{"--target", sink, "-P", "stream.capture.sink=true", "--rate", "48000",
                                 "--channels", "2", "--format", "f32", "-"});
    recorder->waitForStdoutBytes(48000 * 8 / 5, 5s);
    return recorder;
}

struct Levels {
    double left = 0;
    double right = 0;
};

// The tone's level on each side in the next `duration` of a float32 stream of `channels` (1: the
// same on both sides).
Levels next(Subprocess& source, int channels, double frequency, std::chrono::milliseconds duration) {
    source.pumpUntil([] { return false; }, 10ms);
    const std::size_t frame = 4u * static_cast<std::size_t>(channels);
    const std::size_t from = source.out().size() - source.out().size() % frame;
    const std::size_t bytes = static_cast<std::size_t>(kRate * duration.count() / 1000) * frame;
    source.pumpUntil([&] { return source.out().size() >= from + bytes; }, duration + 2s);
    const std::vector<float> samples = testing::floatSamples(source.out().substr(from, bytes));
    if (channels == 1) {
        const double level = testing::toneLevel(samples, kRate, frequency);
        return {level, level};
    }
    return {testing::toneLevel(testing::channel(samples, 2, 0), kRate, frequency),
            testing::toneLevel(testing::channel(samples, 2, 1), kRate, frequency)};
}

// The reference for a capture of `channels`: the sink's two sides, or their mixdown.
Levels asCaptured(Levels sink, int channels) {
    if (channels == 2) {
        return sink;
    }
    const double mixed = (sink.left + sink.right) / 2;
    return {mixed, mixed};
}

// Whether the server failed a stream because a format it set on one of its ports was refused, the
// mark of a stream whose ports were laid out again under its links.
bool serverFailedAStream(const AudioSession& session, std::uintmax_t since) {
    return run("tail -c +" + std::to_string(since + 1) + " " + session.dir() +
               "/log/pipewire.log | grep -q 'port_set_param(Spa:Enum:ParamId:Format) failed'");
}

// What the graph looks like, for a failure's message: each node's state, the links, the targets,
// and the end of the server's and the session manager's logs.
std::string graphState(const AudioSession& session) {
    std::ostringstream text;
    for (const auto& object : graph()) {
        if (object.value("type", "") == "PipeWire:Interface:Node") {
            const nlohmann::json info = object.value("info", nlohmann::json::object());
            text << "node " << object.value("id", -1) << " " << prop(object, "node.name") << " ("
                 << prop(object, "media.class") << "): " << info.value("state", "?");
            if (info.contains("error") && info["error"].is_string()) {
                text << " (" << info["error"].get<std::string>() << ")";
            }
            text << "\n";
        } else if (object.value("type", "") == "PipeWire:Interface:Link") {
            const nlohmann::json info = object.value("info", nlohmann::json::object());
            text << "link " << object.value("id", -1) << " " << info.value("output-port-id", -1) << " -> "
                 << info.value("input-port-id", -1) << ": " << info.value("state", "?");
            if (info.contains("error") && info["error"].is_string()) {
                text << " (" << info["error"].get<std::string>() << ")";
            }
            text << "\n";
        }
    }
    text << output("pw-link -lI; pw-metadata -n default; tail -n 15 " + session.dir() + "/log/pipewire.log " +
                   session.dir() + "/log/wireplumber.log");
    return text.str();
}

bool withinOneDb(double value, double reference) {
    return value > reference / kOneDb && value < reference * kOneDb;
}

bool matches(Levels captured, Levels reference) {
    return withinOneDb(captured.left, reference.left) && withinOneDb(captured.right, reference.right);
}

std::string describe(Levels levels) {
    std::ostringstream text;
    text.precision(3);
    text << levels.left << "/" << levels.right;
    return text.str();
}

class LiveGraphTest : public testing::AudioSessionSuite {
  protected:
    static void SetUpTestSuite() {
        session_ = std::make_unique<AudioSession>();
        if (session_->ok()) {
            sinksMade_ = createSink(kMonoSink, "MONO") && createSink(kSurroundSink, "FL FR FC LFE RL RR") &&
                         createSink(kOtherSink, "FL FR") && session_->waitForNode(kOtherSink, 3s);
        }
    }
    void SetUp() override {
        AudioSessionSuite::SetUp();
        ASSERT_TRUE(sinksMade_) << "could not make the test's sinks";
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(session_->dir() + "/log/pipewire.log", error);
        serverLogStart_ = error ? 0 : size;
    }

    // Points a stream at a sink the way a settings panel does.
    static void move(int stream, const std::string& sink) {
        ASSERT_TRUE(run("pw-metadata " + std::to_string(stream) + " target.object " + sink));
    }

    // Waits until the capture's levels match the reference (a move takes the session manager a
    // moment, longer on a loaded machine), then measures both once more.
    static void expectMatches(Subprocess& capture, int channels, Levels reference, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + 4s;
        Levels captured;
        do {
            captured = next(capture, channels, kTone, 250ms);
        } while (!matches(captured, reference) && std::chrono::steady_clock::now() < deadline);
        captured = next(capture, channels, kTone, 500ms);
        if (!matches(captured, reference) && serverFailedAStream(*session_, serverLogStart_)) {
            // Open: PipeWire 1.4 negotiates a stream's links again while the session manager lays its
            // ports out for a sink of other channels, sets a format on a port that is going, and
            // fails the stream; the restart that follows does not always bring it back, on the
            // speakers either. The session manager is faster than any notice we get of the move.
            GTEST_SKIP() << "open fault: the server failed the player at a layout change (" << what << ")\n"
                         << graphState(*session_) << capture.err();
        }
        EXPECT_TRUE(matches(captured, reference))
            << what << ": captured " << describe(captured) << ", the sink's monitor gives "
            << describe(reference) << "\n"
            << graphState(*session_) << capture.err();
        EXPECT_GT(std::min(captured.left, captured.right), kAudibleLevel) << what << ": a side is silent";
    }

    static bool sinksMade_;
    static inline std::uintmax_t serverLogStart_ = 0;  // what the server had logged when the test began
};

bool LiveGraphTest::sinksMade_ = false;

struct LayoutCase {
    const char* name;
    bool stereo;
    bool mute;
};

class LayoutTest : public LiveGraphTest, public ::testing::WithParamInterface<LayoutCase> {};

// The player starts on a MONO sink, then is moved to stereo, back to MONO and to 5.1: at every
// step each side is what that sink's monitor gives. Under --mute the stream first plays on our mute
// sink; the moves are then the user's, and the stream is captured where they send it.
TEST_P(LayoutTest, EachSideIsWhatTheSinksOwnMonitorGivesAfterEveryLayoutChange) {
    const int channels = GetParam().stereo ? 2 : 1;
    auto player = session_->playWith(Player::pwPlay, kTone, 0.5, {"--target", kMonoSink});
    const std::optional<int> stream = streamOf(player->pid());
    ASSERT_TRUE(stream) << "no stream node for the player";
    auto reference = [&](const char* sink) {
        auto recorder = recordSink(sink);
        return asCaptured(next(*recorder, 2, kTone, 500ms), channels);
    };
    const Levels mono = reference(kMonoSink);
    ASSERT_GT(mono.left, kAudibleLevel) << "the player does not play on the MONO sink";

    std::vector<std::string> arguments = {"--include-processes", std::to_string(player->pid())};
    if (GetParam().stereo) {
        arguments.push_back("--stereo");
    }
    if (GetParam().mute) {
        arguments.push_back("--mute");
    }
    auto capture = testing::startCapture(arguments);
    if (GetParam().mute) {
        // The stream now plays to our mute sink, in that sink's layout.
        std::this_thread::sleep_for(500ms);
        const std::string muteSink = muteSinkName();
        ASSERT_FALSE(muteSink.empty()) << "no mute sink";
        expectMatches(*capture, channels, reference(muteSink.c_str()), "muted, from a MONO sink");
    } else {
        expectMatches(*capture, channels, mono, "on a MONO sink from the start");
    }

    for (const char* sink : {kStereoSink, kMonoSink, kSurroundSink}) {
        if (IsSkipped()) {
            return;
        }
        move(*stream, sink);
        std::this_thread::sleep_for(300ms);
        expectMatches(*capture, channels, reference(sink), std::string("after a move to ") + sink);
    }
    if (IsSkipped()) {
        return;
    }

    capture->signal(SIGINT);
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    EXPECT_EQ(capture->errLineCount("\"message_type\":\"error\""), 0) << capture->err();
}

INSTANTIATE_TEST_SUITE_P(Captures, LayoutTest,
                         ::testing::Values(LayoutCase{"mono", false, false},
                                           LayoutCase{"stereo", true, false},
                                           LayoutCase{"mono_muted", false, true},
                                           LayoutCase{"stereo_muted", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NewcomerCase {
    const char* name;
    std::vector<std::string> command;  // plays the newcomer's tone, then exits
    std::chrono::milliseconds plays;   // how long it plays in all
};

class NewcomerTest : public LiveGraphTest, public ::testing::WithParamInterface<NewcomerCase> {
  protected:
    // A one-second sound file at the newcomer's frequency.
    static std::string shortToneFile() {
        const std::string path = session_->dir() + "/newcomer-1s.wav";
        run("sox -n -r 48000 -c 2 -b 16 " + path + " synth 1 sine " + std::to_string(int(kNewcomer)) +
            " vol 0.5");
        return path;
    }
};

// Streams that start during a muted capture of everything play through in their own time (a
// stream that found no driver would hang until the capture ends), are captured, and stay off the
// speakers.
TEST_P(NewcomerTest, PlaysThroughInItsOwnTimeIsCapturedAndStaysOffTheSpeakers) {
    std::vector<std::string> command = GetParam().command;
    for (std::string& word : command) {
        if (word == "FILE") {
            word = shortToneFile();
        }
    }
    testing::SpeakerRecorder speakers(*session_);
    auto capture = testing::startCapture({"--mute"});
    capture->waitForStdoutBytes(48000 * 4 / 2, 3s);

    const auto started = std::chrono::steady_clock::now();
    Subprocess player(command.front(), {command.begin() + 1, command.end()});
    std::vector<float> heard;
    const std::size_t from = capture->out().size() - capture->out().size() % 4;
    while (!player.waitForExit(1ms) && std::chrono::steady_clock::now() - started < GetParam().plays + 5s) {
        capture->pumpUntil([] { return false; }, 20ms);
        const std::vector<float> piece = speakers.next(100ms);
        heard.insert(heard.end(), piece.begin(), piece.end());
    }
    const auto took = std::chrono::steady_clock::now() - started;
    const testing::ExitStatus ended = player.finish(1s);
    capture->pumpUntil([] { return false; }, 300ms);
    const std::vector<float> taken = testing::floatSamples(capture->out().substr(from));

    EXPECT_TRUE(ended.exited && ended.code == 0) << player.err();
    EXPECT_LT(took, GetParam().plays + 2s) << "the newcomer did not play through in its own time";
    double loudest = 0;  // over 100 ms blocks: the capture also holds the silence around the sound
    for (std::size_t at = 0; at + 4800 <= taken.size(); at += 4800) {
        loudest = std::max(loudest, testing::toneAmplitude({taken.begin() + std::ptrdiff_t(at),
                                                            taken.begin() + std::ptrdiff_t(at + 4800)},
                                                           kRate, kNewcomer));
    }
    EXPECT_GT(loudest, kAudibleLevel) << "the newcomer is not in the capture";
    EXPECT_LT(testing::toneLevel(heard, kRate, kNewcomer), kSilent) << "the newcomer is heard";

    capture->signal(SIGINT);
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    EXPECT_EQ(capture->errLineCount("\"message_type\":\"error\""), 0) << capture->err();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, NewcomerTest,
    ::testing::Values(NewcomerCase{"paplay", {"/usr/bin/paplay", "FILE"}, 1000ms},
                      NewcomerCase{"pw_play", {"/usr/bin/pw-play", "FILE"}, 1000ms},
                      // One Pulse client reopening a short stream every 300 ms, as call apps do.
                      NewcomerCase{
                          "pulse_reopening_streams",
                          {"/usr/bin/python3", TAVRIN_SOURCE_DIR "/tests/helpers/pulse_stream_cycler.py",
                           "1000", "5", "0.3", "0.3"},
                          3000ms}),
    [](const auto& info) { return std::string(info.param.name); });

struct UserMoveCase {
    const char* name;
    bool byPactl;  // pactl move-sink-input; otherwise a target.object of the user's own
    int signal;
};

class UserMoveTest : public LiveGraphTest, public ::testing::WithParamInterface<UserMoveCase> {};

// A muted stream that the user sends to other speakers plays there from then on and is captured
// throughout; the user's key stays after the end, however the capture ends.
TEST_P(UserMoveTest, TheStreamPlaysWhereTheUserSentItAndIsCapturedThroughout) {
    // A stream key of its own: the session manager remembers where the user sent a key's streams,
    // and a key that already has that target is another case (see RememberedTargetTest).
    auto player = session_->playWith(Player::paplay, kTone, 0.5,
                                     {std::string("--client-name=user-move-") + GetParam().name});
    const std::optional<int> stream = streamOf(player->pid());
    ASSERT_TRUE(stream);
    auto capture = testing::startCapture({"--mute", "--include-processes", std::to_string(player->pid())});
    ASSERT_GT(next(*capture, 1, kTone, 1000ms).left, kAudibleLevel) << "the player is not captured";

    const std::size_t from = capture->out().size() - capture->out().size() % 4;
    if (GetParam().byPactl) {
        const std::optional<int> input = sinkInputOf(player->pid());
        ASSERT_TRUE(input) << output("pactl list sink-inputs");
        ASSERT_TRUE(testing::pactlMove(*input, kOtherSink)) << "no pactl move of the stream was carried out";
    } else {
        move(*stream, kOtherSink);
    }
    capture->pumpUntil([] { return false; }, 2000ms);
    const std::vector<float> around = testing::floatSamples(capture->out().substr(from));
    EXPECT_LT(testing::longestGapMs(around, kRate, kAudibleLevel), 100)
        << "the capture lost the stream at the move";
    EXPECT_GT(next(*capture, 1, kTone, 500ms).left, kAudibleLevel)
        << "the stream is not captured after the move";
    auto other = recordSink(kOtherSink);
    EXPECT_GT(next(*other, 2, kTone, 500ms).left, kAudibleLevel)
        << "the stream does not play where the user sent it\n"
        << output("pw-metadata -n default; pactl list short sink-inputs; pactl list short sinks");
    EXPECT_TRUE(capture->waitForStderr("sent elsewhere by the user", 1s)) << capture->err();

    capture->signal(GetParam().signal);
    capture->finish(10s);
    std::this_thread::sleep_for(1500ms);  // what the guard or the session manager would do, done
    EXPECT_GT(next(*other, 2, kTone, 500ms).left, kAudibleLevel)
        << "the stream left the user's sink after the end";
    // pactl names the sink by its numbers, a settings panel by its name: either way the key is
    // there and is not ours.
    const std::string metadata = output("pw-metadata -n default " + std::to_string(*stream));
    EXPECT_NE(metadata.find("key:'target."), std::string::npos) << "the user's key went: " << metadata;
    EXPECT_EQ(metadata.find("tavrin-muted"), std::string::npos) << metadata;
    EXPECT_EQ(capture->errLineCount("\"message_type\":\"error\""), 0) << capture->err();
}

INSTANTIATE_TEST_SUITE_P(Moves, UserMoveTest,
                         ::testing::Values(UserMoveCase{"pw_metadata_SIGINT", false, SIGINT},
                                           UserMoveCase{"pactl_SIGINT", true, SIGINT},
                                           UserMoveCase{"pactl_SIGKILL", true, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

class RememberedTargetTest : public LiveGraphTest, public ::testing::WithParamInterface<int> {};

// The session manager remembers where the user sent a stream key's streams and sends the next
// ones there. A muted capture of such a stream must not make it forget, however the capture ends.
TEST_P(RememberedTargetTest, TheSessionManagerStillSendsTheNextStreamOfTheKeyWhereTheUserDid) {
    // Every step waits for the session manager, which stores a move and routes a new stream in its
    // own time: on a loaded machine that takes seconds, not the moment a fixed pause allows.
    auto onOtherSink = [](const Subprocess& player) {
        return [&player] { return sinkOf(player.pid()) == std::string(kOtherSink); };
    };
    {
        auto first = session_->playWith(Player::paplay, kTone);
        ASSERT_TRUE(eventually([&] { return sinkInputOf(first->pid()).has_value(); }, 5s));
        // The session manager stores it (0.4 in restore-stream, 0.5 in stream-properties), and
        // gives it to new streams of the key from then on.
        const std::string state = session_->dir() + "/state/wireplumber/";
        auto stored = [&] {
            // A line of the stream key's target, not of the sink's own volume.
            std::istringstream lines(
                output("cat " + state + "restore-stream " + state + "stream-properties 2>/dev/null"));
            for (std::string line; std::getline(lines, line);) {
                if (line.find("paplay") != std::string::npos && line.find("target") != std::string::npos &&
                    line.find(kOtherSink) != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        // Nothing of ours runs yet: on a loaded machine the server and the session manager
        // sometimes do not carry out a pactl move at all (see UserMoveTest). The user moves it
        // again, as one would; a move that never takes leaves nothing for a capture to keep.
        bool moved = false;
        for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
            ASSERT_TRUE(run("pactl move-sink-input " + std::to_string(*sinkInputOf(first->pid())) + " " +
                            kOtherSink));
            moved = eventually(stored, 5s);
        }
        if (!moved) {
            GTEST_SKIP() << "platform fault: with no capture running, the session manager did not store the "
                            "user's pactl move";
        }
    }
    auto player = session_->playWith(Player::paplay, kTone);
    if (!eventually(onOtherSink(*player), 10s)) {
        GTEST_SKIP() << "platform fault: with no capture running, the session manager did not send the key's "
                        "next stream where the user did";
    }
    {
        auto other = recordSink(kOtherSink);
        ASSERT_GT(next(*other, 2, kTone, 500ms).left, kAudibleLevel) << "the player is not heard on its sink";
    }
    auto capture = testing::startCapture({"--mute", "--include-processes", std::to_string(player->pid())});
    ASSERT_GT(next(*capture, 1, kTone, 1000ms).left, kAudibleLevel) << "the player is not captured";
    capture->signal(GetParam());
    capture->finish(10s);
    EXPECT_TRUE(eventually(onOtherSink(*player), 5s)) << "the player did not go back where it was";
    {
        auto other = recordSink(kOtherSink);
        EXPECT_GT(next(*other, 2, kTone, 500ms).left, kAudibleLevel)
            << "the player is not heard where it was";
    }
    player.reset();

    auto next_ = session_->playWith(Player::paplay, kTone);
    EXPECT_TRUE(eventually(onOtherSink(*next_), 10s))
        << "the session manager forgot where the key's streams go";
    auto other = recordSink(kOtherSink);
    EXPECT_GT(next(*other, 2, kTone, 500ms).left, kAudibleLevel) << "the key's next stream is not heard";
}

INSTANTIATE_TEST_SUITE_P(Ends, RememberedTargetTest, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGKILL");
                         });

// A session manager that dies during a muted capture costs no capture: the streams it had moved
// onto the mute sink are linked to the capture, which the mute sink goes on driving. When a new one
// takes its place, the capture goes on, the streams are handed to it (back onto the mute sink,
// then back to the speakers after the stop), and nothing of ours is left.
TEST(SessionManagerRestartTest, TheCaptureGoesOnWhileTheSessionManagerIsGoneAndNothingIsLeftAfterItsReturn) {
    AudioSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    auto player = session.playWith(Player::paplay, kTone);
    ASSERT_TRUE(streamOf(player->pid()));
    auto capture = testing::startCapture({"--mute", "--include-processes", std::to_string(player->pid())});
    ASSERT_GT(next(*capture, 1, kTone, 1000ms).left, kAudibleLevel) << "the player is not captured";

    const pid_t manager = session.daemonPid("wireplumber");
    ASSERT_GT(manager, 0);
    const std::size_t from = capture->out().size() - capture->out().size() % 4;
    ASSERT_EQ(::kill(manager, SIGKILL), 0);
    capture->pumpUntil([] { return false; }, 1500ms);
    const std::vector<float> through = testing::floatSamples(capture->out().substr(from));
    EXPECT_LT(testing::longestGapMs(through, kRate, kAudibleLevel), 500) << capture->err();
    EXPECT_GT(next(*capture, 1, kTone, 500ms).left, kAudibleLevel) << "the capture lost the player";

    Subprocess successor("/usr/bin/wireplumber", {}, {{}, false});
    capture->pumpUntil([] { return false; }, 3000ms);
    // Open on WirePlumber 0.4: the successor lays a Pulse stream's ports out again while it is
    // linked to the capture and can leave it silent (on the speakers too, and unlinked after the
    // stop), which the capture cannot tell from a quiet player. Checked on 0.5, where it holds.
    const bool checked = !session.sessionManagerIs04();
    if (checked) {
        EXPECT_GT(next(*capture, 1, kTone, 500ms).left, kAudibleLevel)
            << "the capture lost the player once a new session manager was there: " << capture->err();
        EXPECT_EQ(capture->errLineCount("the capture is stalled"), 0) << capture->err();
    }
    capture->signal(SIGINT);
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    EXPECT_EQ(capture->errLineCount("session manager has gone"), 1) << capture->err();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.dump().find("tavrin-muted"), std::string::npos) << "the mute sink was left behind";
    if (checked) {
        auto speakers = recordSink(kStereoSink);
        EXPECT_GT(next(*speakers, 2, kTone, 500ms).left, kAudibleLevel)
            << "the player did not go back to the speakers";
    }
}

}  // namespace
}  // namespace tavrin
