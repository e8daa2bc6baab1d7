// Mute on a private PipeWire session with real players: only the selected streams leave the
// speakers and come back when the capture ends, nothing of ours stays in the session manager's metadata or
// stored state, streams that must not be moved are captured from the start, and losing the guard or the
// session manager costs no capture.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/process_tree.h"
#include "support/subprocess.h"
#include "support/tavrin_process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::AudioSession;
using testing::Player;
using testing::SpeakerRecorder;
using testing::startCapture;
using testing::Subprocess;

using testing::kAudibleLevel;
constexpr double kSilent = testing::kSilentLevel;
constexpr double kRate = 48000;
constexpr double kSelected = 440;
constexpr double kOther = 1000;  // far enough from kSelected that neither leaks into the other

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "default" metadata as pw-metadata prints it.
std::string defaultMetadata() {
    return testing::runProgram("/usr/bin/pw-metadata", {"-n", "default"}, 10s).out;
}

// Our nodes: the capture's and the sink that muted streams play to.
bool namesANodeOfOurs(const std::string& text) {
    return text.find("tavrin-aggregate-device") != std::string::npos ||
           text.find("tavrin-muted") != std::string::npos;
}

class MuteTest : public testing::AudioSessionSuite {
  protected:
    // A tone player of the given kind; `dontMove` asks the session manager never to move its stream.
    static std::unique_ptr<Subprocess> play(Player player, double frequency, bool dontMove = false) {
        std::vector<std::string> arguments;
        if (dontMove && player == Player::paplay) {
            arguments = {"--property=node.dont-move=true"};
        } else if (dontMove) {
            arguments = {"-P", "{ node.dont-move = true }"};
        }
        return session_->playWith(player, frequency, 0.5, arguments);
    }

    // The capture's samples (mono float32) during the next `duration`.
    static std::vector<float> captured(Subprocess& capture, std::chrono::milliseconds duration) {
        capture.pumpUntil([] { return false; }, 10ms);
        const std::size_t from = capture.out().size() - capture.out().size() % 4;
        capture.pumpUntil([] { return false; }, duration);
        return testing::floatSamples(capture.out().substr(from));
    }
    // Waits up to `timeout` until the capture carries the tone over a quarter of a second: the
    // session manager links a moved stream to the capture a moment after it leaves the speakers,
    // longer on a loaded machine.
    static bool waitForCaptured(Subprocess& capture, double frequency, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (testing::toneLevel(captured(capture, 250ms), kRate, frequency) > kAudibleLevel) {
                return true;
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // A stream target in the "default" metadata but the session manager's own "follow the default"
    // mark (-1, which it sets on the speaker recorder); and what the session manager stored of ours
    // (0.4 keeps it in restore-stream, 0.5 in stream-properties).
    static bool targetKeysLeft() {
        std::istringstream lines(defaultMetadata());
        for (std::string line; std::getline(lines, line);) {
            const bool target = line.find("key:'target.object'") != std::string::npos ||
                                line.find("key:'target.node'") != std::string::npos;
            if (target && line.find("value:'-1'") == std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static bool storedTargetOfOurs() {
        const std::string state = session_->dir() + "/state/wireplumber/";
        return namesANodeOfOurs(readFile(state + "restore-stream") + readFile(state + "stream-properties"));
    }
    static bool waitUntilClean(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (targetKeysLeft() || namesANodeOfOurs(session_->dump())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // The session manager writes its state a second after a change.
    static void waitForStateWrite() { std::this_thread::sleep_for(1500ms); }
};

struct SameKeyCase {
    const char* name;
    Player player;
    int signal;
};

class SameKeyTest : public MuteTest, public ::testing::WithParamInterface<SameKeyCase> {};

// Players of one kind share the session manager's stream key, under which it would remember a
// target and give it to the next stream.
TEST_P(SameKeyTest, AnUnselectedPlayerStartedDuringAMutedCaptureStaysOnTheSpeakers) {
    SpeakerRecorder speakers(*session_);
    auto selected = play(GetParam().player, kSelected);
    ASSERT_TRUE(speakers.waitFor(kSelected, true, 5s)) << "the selected player does not play";
    auto capture = startCapture({"--mute", "--include-processes", std::to_string(selected->pid())});
    ASSERT_TRUE(speakers.waitFor(kSelected, false, 3s)) << "the selected player was not muted";

    auto other = play(GetParam().player, kOther);
    ASSERT_TRUE(speakers.waitFor(kOther, true, 3s)) << "the unselected player does not reach the speakers";
    waitForStateWrite();
    const std::vector<float> heard = speakers.next(1000ms);
    const std::vector<float> taken = captured(*capture, 1000ms);
    EXPECT_GT(testing::toneLevel(heard, kRate, kOther), kAudibleLevel)
        << "the unselected player left the speakers";
    EXPECT_LT(testing::toneLevel(heard, kRate, kSelected), kSilent) << "the selected player is heard";
    EXPECT_GT(testing::toneLevel(taken, kRate, kSelected), kAudibleLevel)
        << "the selected player is not captured";
    EXPECT_LT(testing::toneLevel(taken, kRate, kOther), kSilent) << "the unselected player is captured";
    EXPECT_FALSE(storedTargetOfOurs()) << "the session manager stored a target of ours during the capture";

    capture->signal(GetParam().signal);
    const testing::ExitStatus status = capture->finish(10s);
    if (GetParam().signal == SIGINT) {
        EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    }
    EXPECT_TRUE(waitUntilClean(3s)) << "a target or node of ours was left behind: " << defaultMetadata();
    EXPECT_TRUE(speakers.waitFor(kSelected, true, 1s)) << "the selected player did not come back";
    EXPECT_GT(testing::toneLevel(speakers.next(500ms), kRate, kOther), kAudibleLevel);
    waitForStateWrite();
    EXPECT_FALSE(storedTargetOfOurs()) << "the session manager keeps a target of ours";
    EXPECT_FALSE(targetKeysLeft()) << defaultMetadata();
}

INSTANTIATE_TEST_SUITE_P(Players, SameKeyTest,
                         ::testing::Values(SameKeyCase{"pw_play_SIGINT", Player::pwPlay, SIGINT},
                                           SameKeyCase{"pw_play_SIGKILL", Player::pwPlay, SIGKILL},
                                           SameKeyCase{"paplay_SIGINT", Player::paplay, SIGINT},
                                           SameKeyCase{"paplay_SIGKILL", Player::paplay, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

class EndTest : public MuteTest, public ::testing::WithParamInterface<int> {};

// A player that was already playing and is not selected stays on the speakers and out of the
// capture; the selected one is back on the speakers after the end, however it ends.
TEST_P(EndTest, OnlyTheSelectedPlayerLeavesTheSpeakersAndComesBackAfterTheEnd) {
    SpeakerRecorder speakers(*session_);
    auto selected = play(Player::pwPlay, kSelected);
    auto other = play(Player::pwPlay, kOther);
    ASSERT_TRUE(speakers.waitFor(kSelected, true, 5s)) << "the selected player does not play";
    ASSERT_TRUE(speakers.waitFor(kOther, true, 5s)) << "the other player does not play";
    auto capture = startCapture({"--mute", "--include-processes", std::to_string(selected->pid())});
    EXPECT_TRUE(speakers.waitFor(kSelected, false, 3s)) << "the selected player was not muted";
    EXPECT_TRUE(waitForCaptured(*capture, kSelected, 3s)) << "the selected player is not captured";
    const std::vector<float> heard = speakers.next(500ms);
    const std::vector<float> taken = captured(*capture, 500ms);
    EXPECT_GT(testing::toneLevel(taken, kRate, kSelected), kAudibleLevel)
        << "the selected player is not captured";
    EXPECT_LT(testing::toneLevel(taken, kRate, kOther), kSilent) << "the other player is captured";
    EXPECT_LT(testing::toneLevel(heard, kRate, kSelected), kSilent) << "the selected player is heard";
    EXPECT_GT(testing::toneLevel(heard, kRate, kOther), kAudibleLevel) << "the other player was muted too";

    capture->signal(GetParam());
    capture->finish(10s);
    // The session manager moves the stream back once the target is cleared; on a loaded machine
    // that can take most of a second.
    EXPECT_TRUE(speakers.waitFor(kSelected, true, 3s)) << "the selected player did not come back";
    EXPECT_GT(testing::toneLevel(speakers.next(500ms), kRate, kOther), kAudibleLevel);
    EXPECT_TRUE(waitUntilClean(1s)) << "a target or node of ours was left behind: " << defaultMetadata();
    bool clientsGone = false;
    for (int attempt = 0; attempt < 20 && !clientsGone; ++attempt) {
        clientsGone = session_->dump().find("\"application.name\": \"tavrin\"") == std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(clientsGone) << "a client of ours (the capture's or the guard's) is still connected";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndTest, ::testing::Values(SIGINT, SIGKILL), [](const auto& info) {
    return std::string(info.param == SIGINT ? "SIGINT" : "SIGKILL");
});

struct UnmovableCase {
    const char* name;
    Player player;
    bool dontMove;          // the stream carries node.dont-move
    bool movingDisallowed;  // the session manager's linking.allow-moving-streams is false
    const char* expectedError;
};

class UnmovableTest : public MuteTest, public ::testing::WithParamInterface<UnmovableCase> {
  protected:
    void SetUp() override {
        MuteTest::SetUp();
        if (GetParam().movingDisallowed) {
            if (session_->dump().find("\"sm-settings\"") == std::string::npos) {
                GTEST_SKIP() << "this session manager has no sm-settings";
            }
            setMovingAllowed(false);
        }
    }
    void TearDown() override {
        if (GetParam().movingDisallowed) {
            setMovingAllowed(true);
        }
    }
    static void setMovingAllowed(bool allowed) {
        const testing::ExitStatus status =
            testing::runProgram("/usr/bin/pw-metadata",
                                {"-n", "sm-settings", "0", "linking.allow-moving-streams",
                                 allowed ? "true" : "false", "Spa:String:JSON"},
                                10s)
                .status;
        ASSERT_TRUE(status.exited && status.code == 0);
        std::this_thread::sleep_for(200ms);
    }
};

TEST_P(UnmovableTest, IsCapturedFromTheFirstChunkAndStaysAudibleWithOneError) {
    SpeakerRecorder speakers(*session_);
    auto player = play(GetParam().player, kSelected, GetParam().dontMove);
    ASSERT_TRUE(speakers.waitFor(kSelected, true, 5s)) << "the player does not play";
    auto capture = startCapture({"--mute", "--include-processes", std::to_string(player->pid())});
    capture->waitForStdoutBytes(9600 * 4, 3s);  // the first 0.2 s chunk
    // The links are made before the capture starts; on a loaded machine they may take the first
    // few milliseconds of it to carry sound, so the chunk's loudest 50 ms count.
    const std::vector<float> first = testing::floatSamples(capture->out().substr(0, 9600 * 4));
    double loudest = 0;
    for (std::size_t from = 0; from + 2400 <= first.size(); from += 2400) {
        loudest = std::max(loudest, testing::toneAmplitude({first.begin() + std::ptrdiff_t(from),
                                                            first.begin() + std::ptrdiff_t(from + 2400)},
                                                           kRate, kSelected));
    }
    EXPECT_GT(loudest, kAudibleLevel) << "the first chunk misses the player";
    EXPECT_GT(testing::toneLevel(speakers.next(1000ms), kRate, kSelected), kAudibleLevel)
        << "the player left the speakers";
    EXPECT_GT(testing::toneLevel(captured(*capture, 500ms), kRate, kSelected), kAudibleLevel);

    capture->signal(SIGINT);
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    EXPECT_EQ(capture->errLineCount(GetParam().expectedError), 1) << capture->err();
    EXPECT_TRUE(waitUntilClean(3s)) << defaultMetadata();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, UnmovableTest,
    ::testing::Values(UnmovableCase{"pw_play_dont_move", Player::pwPlay, true, false, "asks not to be moved"},
                      UnmovableCase{"paplay_dont_move", Player::paplay, true, false, "asks not to be moved"},
                      UnmovableCase{"moving_disallowed", Player::pwPlay, false, true,
                                    "does not move streams"}),
    [](const auto& info) { return std::string(info.param.name); });

// The guard process tavrin started: its child running under the guard's name.
pid_t guardOf(pid_t parent) {
    for (const pid_t child : testing::childrenOf(parent)) {
        if (testing::commandOf(child).rfind("tavrin-stream-target-guard", 0) == 0) {
            return child;
        }
    }
    return -1;
}

TEST_F(MuteTest, LosingTheGuardIsReportedAndTheCaptureGoesOn) {
    auto first = play(Player::pwPlay, kSelected);
    ASSERT_TRUE(session_->waitForNode("pw-play", 2s));
    auto capture = startCapture({"--mute"});
    pid_t guard = -1;
    for (int attempt = 0; attempt < 40 && guard < 0; ++attempt) {
        guard = guardOf(capture->pid());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(guard, 0) << "no guard process";
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
    EXPECT_TRUE(capture->waitForStderr("stream target guard", 3s)) << capture->err();

    // A stream that appears now is pointed at the capture too; telling the gone guard about it
    // must not kill tavrin.
    auto second = play(Player::pwPlay, kOther);
    EXPECT_TRUE(waitForCaptured(*capture, kOther, 3s)) << capture->err();
    capture->signal(SIGINT);
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    EXPECT_EQ(capture->errLineCount("stream target guard"), 1) << capture->err();
    EXPECT_TRUE(waitUntilClean(3s)) << defaultMetadata();
}

TEST_F(MuteTest, LosingTheSessionManagerKeepsTheCaptureAndLeavesNothing) {
    AudioSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    SpeakerRecorder speakers(session);
    auto selected = play(Player::pwPlay, kSelected);
    ASSERT_TRUE(speakers.waitFor(kSelected, true, 3s));
    auto capture = startCapture({"--mute", "--include-processes", std::to_string(selected->pid())});
    ASSERT_TRUE(speakers.waitFor(kSelected, false, 3s)) << "the selected player was not muted";

    const pid_t manager = session.daemonPid("wireplumber");
    ASSERT_GT(manager, 0);
    ASSERT_EQ(::kill(manager, SIGKILL), 0);
    EXPECT_TRUE(capture->waitForStderr("session manager has gone", 3s)) << capture->err();
    EXPECT_TRUE(waitForCaptured(*capture, kSelected, 3s))
        << "the capture lost the player with the session manager";

    capture->signal(SIGINT);
    const testing::ExitStatus status = capture->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture->err();
    EXPECT_EQ(capture->errLineCount("session manager has gone"), 1) << capture->err();
    EXPECT_FALSE(namesANodeOfOurs(session.dump()));
    const std::string state = session.dir() + "/state/wireplumber/";
    EXPECT_FALSE(
        namesANodeOfOurs(readFile(state + "restore-stream") + readFile(state + "stream-properties")));
    selected.reset();
}

}  // namespace
}  // namespace tavrin
