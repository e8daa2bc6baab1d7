// An application that keeps a Pulse-API connection while it plays nothing (as browsers and
// Electron apps do between sounds) on a private PipeWire session with pipewire-pulse.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::AudioSession;
using testing::Subprocess;

constexpr double kRate = 48000;
// The same value is passed to the client as the tone to play and to toneLevel as the tone to look
// for, so a sound from elsewhere does not satisfy the test.
constexpr double kFrequency = 660;

class SilentClientTest : public testing::AudioSessionSuite {};

TEST_F(SilentClientTest, IsIncludedByPidAndItsAudioIsCapturedOnceItPlays) {
    Subprocess client(TAVRIN_SOURCE_DIR "/tests/helpers/silent_pulse_client.py",
                      {std::to_string(kFrequency), "0.5"});
    // Capture starts only after this message, so the pid it is given already has its connection
    // but has not yet been told to play.
    ASSERT_TRUE(client.pumpUntil([&] { return client.out().find("connected") != std::string::npos; }, 10s))
        << client.err();

    Subprocess capture(TAVRIN_BINARY, {"--include-processes", std::to_string(client.pid())});
    ASSERT_TRUE(capture.waitForStdoutBytes(1, 5s)) << capture.err();
    // The condition never holds, so this is a plain 300 ms wait that lets start-up pass before the
    // silence is measured.
    capture.pumpUntil([] { return false; }, 300ms);
    const std::vector<float> silent = testing::samplesDuring(capture, 500ms);
    EXPECT_LT(testing::peak(silent), 0.01) << "audio arrived before the client played";

    client.signal(SIGUSR1);
    capture.pumpUntil([] { return false; }, 1000ms);
    const std::vector<float> playing = testing::samplesDuring(capture, 1000ms);
    // The result is left unchecked because the next line makes the same test and reports the
    // client's errors.
    client.pumpUntil([&] { return client.out().find("playing") != std::string::npos; }, 1s);
    ASSERT_NE(client.out().find("playing"), std::string::npos) << client.err();
    EXPECT_GT(testing::toneLevel(playing, kRate, kFrequency), 0.2) << capture.err();

    // SIGINT must lead to a normal exit with code 0, not death by signal.
    capture.signal(SIGINT);
    const testing::ExitStatus status = capture.finish(5s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture.err();
    client.signal(SIGKILL);
}

}  // namespace
}  // namespace tavrin
