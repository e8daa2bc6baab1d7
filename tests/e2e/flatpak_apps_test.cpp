// Real Flatpak apps, started with `flatpak run` on a private session that lives on /run/user/UID
// as a desktop's does: a Pulse-API player with network access (as every meeting app has), one
// without (Flatpak gives it a network namespace of its own) and a native PipeWire player. Each is
// listed under its desktop entry's name (Flatpak exports the entry as a link into the app's files),
// its app ID and its PID on this machine; a capture by that PID or by its app takes that player
// alone; mute takes it off the speakers and gives it back.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/flatpak_session.h"
#include "support/listed_players.h"
#include "support/sandbox.h"
#include "support/scratch_directory.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::FlatpakSession;

constexpr double kMeeting = 440;  // Pulse API, with network access
constexpr double kRadio = 660;    // Pulse API, without
constexpr double kChat = 1000;    // native PipeWire
const std::vector<double> kTones = {kMeeting, kRadio, kChat};

const FlatpakSession::App kMeetingApp = {
    "org.tavrin.Meeting", "Example Meeting", "paplay", {"--socket=pulseaudio", "--share=network"}};
const FlatpakSession::App kRadioApp = {
    "org.tavrin.Radio", "Example Radio", "paplay", {"--socket=pulseaudio"}};
const FlatpakSession::App kChatApp = {
    "org.tavrin.Chat", "Example Chat", "pw-play", {"--filesystem=xdg-run/pipewire-0"}};

class FlatpakAppsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = FlatpakSession::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        session_ = std::make_unique<FlatpakSession>(scratch_.path() / "home",
                                                    std::vector{kMeetingApp, kRadioApp, kChatApp});
        ASSERT_TRUE(session_->ok()) << session_->error();
    }

    FlatpakSession::Running play(const FlatpakSession::App& app, double tone) {
        auto running = session_->run(app.id, {session_->audio().toneFile(tone, 0.4)});
        if (running.pid <= 0) {
            const auto status = running.flatpak->finish(1s);
            ADD_FAILURE() << app.id << " did not start (" << (status.exited ? "exit " : "signal ")
                          << status.code << "): " << running.flatpak->err();
        }
        return running;
    }

    testing::ScratchDirectory scratch_;
    std::unique_ptr<FlatpakSession> session_;
};

TEST_F(FlatpakAppsTest, EachAppIsListedAndCapturedByItsOwnPidAndByItsAppId) {
    const auto meeting = play(kMeetingApp, kMeeting);
    const auto radio = play(kRadioApp, kRadio);
    const auto chat = play(kChatApp, kChat);
    ASSERT_TRUE(meeting.pid > 0 && radio.pid > 0 && chat.pid > 0);
    // Each is PID 2 of its sandbox.
    for (const pid_t pid : {meeting.pid, radio.pid, chat.pid}) {
        ASSERT_EQ(testing::namespacePids(pid).back(), 2) << pid;
    }

    // Through PipeWire and through its Pulse-API server.
    for (const char* backend : {"pipewire", "pulse"}) {
        auto environment = session_->environment();
        environment.push_back(std::string("TAVRIN_AUDIO_BACKEND=") + backend);
        const auto listing = testing::listUntilPlaying(environment, {meeting.pid, radio.pid, chat.pid});
        ASSERT_TRUE(listing.list.has_value()) << backend << ": not all listed playing: " << listing.text;
        for (const auto& [app, pid] : {std::pair{kMeetingApp, meeting.pid}, std::pair{kRadioApp, radio.pid},
                                       std::pair{kChatApp, chat.pid}}) {
            EXPECT_EQ(*testing::sourceWith(*listing.list, pid),
                      (AudioProcessInfo{{pid}, app.name, app.id, true}))
                << backend << ": " << listing.text;
        }
    }

    const auto environment = session_->environment();
    testing::expectOnly(
        testing::levelsCaptured({"--include-processes", std::to_string(meeting.pid)}, environment, kTones),
        {kMeeting}, "the Meeting's PID");
    testing::expectOnly(
        testing::levelsCaptured({"--include-processes", std::to_string(radio.pid)}, environment, kTones),
        {kRadio}, "the Radio's PID");
    testing::expectOnly(
        testing::levelsCaptured({"--include-processes", std::to_string(chat.pid)}, environment, kTones),
        {kChat}, "the Chat's PID");
    testing::expectOnly(
        testing::levelsCaptured({"--include-apps", kRadioApp.id, kChatApp.id}, environment, kTones),
        {kRadio, kChat}, "the Radio and Chat apps");
}

TEST_F(FlatpakAppsTest, AMutedAppWithoutNetworkAccessLeavesTheSpeakersAndComesBack) {
    const auto radio = play(kRadioApp, kRadio);
    const auto chat = play(kChatApp, kChat);
    ASSERT_TRUE(radio.pid > 0 && chat.pid > 0);
    ASSERT_TRUE(testing::listUntilPlaying(session_->environment(), {radio.pid, chat.pid}).list);
    testing::SpeakerRecorder speakers(session_->audio());
    ASSERT_TRUE(speakers.waitFor(kRadio, true, 3s));

    auto running = testing::startCapture({"--mute", "--include-processes", std::to_string(radio.pid)},
                                         session_->environment());
    EXPECT_TRUE(speakers.waitFor(kRadio, false, 3s)) << "still on the speakers";
    const auto samples = testing::samplesDuring(*running, 400ms);
    EXPECT_GT(testing::toneLevel(samples, 48000, kRadio), testing::kAudibleLevel) << running->err();
    EXPECT_LT(testing::toneLevel(samples, 48000, kChat), testing::kSilentLevel);
    EXPECT_TRUE(speakers.waitFor(kChat, true, 1s)) << "the other app left the speakers";

    running->signal(SIGINT);
    const auto status = running->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << running->err();
    EXPECT_TRUE(speakers.waitFor(kRadio, true, 3s)) << "not given back";
}

}  // namespace
}  // namespace tavrin
