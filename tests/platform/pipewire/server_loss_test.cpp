// The PipeWire backend when its audio server goes away under it: the test kills its session's
// server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cli/system_audio_hardware.h"
#include "support/audio_session.h"
#include "support/recording_logger.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace hal;
using namespace std::chrono_literals;

OSStatus processListSize(AudioHardware& hardware, std::uint32_t& size) {
    return hardware.AudioObjectGetPropertyDataSize(
        kAudioObjectSystemObject,
        {kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
         kAudioObjectPropertyElementMain},
        0, nullptr, &size);
}

// A session of the test's own, our hardware connected to it, and its log; the test kills the
// server.
class PipeWireServerLossTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ok()) << session_.error();
        ASSERT_GT(session_.daemonPid("pipewire"), 0);
        hardware_ = makeSystemAudioHardware();
        ASSERT_EQ(processListSize(*hardware_, size_), 0);
    }
    // Asks for the process list until it fails, for at most `limit`; true when it failed.
    bool failsWithin(std::chrono::milliseconds limit) {
        for (const auto start = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - start < limit;) {
            if (processListSize(*hardware_, size_) != 0) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::AudioSession session_;
    testing::LoggerCapture log_;
    std::unique_ptr<AudioHardware> hardware_;
    std::uint32_t size_ = 0;
};

TEST_F(PipeWireServerLossTest, AKilledServerIsLoggedWithItsReasonAndProcessQuestionsFail) {
    ASSERT_EQ(::kill(session_.daemonPid("pipewire"), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(failsWithin(2s)) << "the process list still answered after the server died";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    const auto lost = log_->linesWithMessage("Lost the connection to the audio server");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_FALSE(lost[0].value("error").value_or("").empty()) << "the server's reason was dropped";
}

// A long-running command (the watch asks for the list again and again) finds a restarted server.
TEST_F(PipeWireServerLossTest, QuestionsAnswerAgainOnceTheServerIsBack) {
    ASSERT_EQ(::kill(session_.daemonPid("pipewire"), SIGKILL), 0);
    ASSERT_TRUE(failsWithin(2s));
    // Asked many times while the server is away: one error line, not one per question.
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(processListSize(*hardware_, size_), 0);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(log_->linesWithMessage("Failed to connect to the audio server").size(), 1u);

    testing::Subprocess server("/usr/bin/pipewire", {}, testing::Subprocess::Options{{}, false});
    OSStatus status = -1;
    for (const auto start = std::chrono::steady_clock::now();
         status != 0 && std::chrono::steady_clock::now() - start < 5s;) {
        std::this_thread::sleep_for(100ms);
        status = processListSize(*hardware_, size_);
    }
    EXPECT_EQ(status, 0) << "the restarted server was not found again: " << server.err();
    EXPECT_EQ(log_->linesWithMessage("Connected to the audio server again").size(), 1u);
    hardware_.reset();
    server.signal(SIGTERM);
    server.finish(5s);
}

}  // namespace
}  // namespace tavrin
