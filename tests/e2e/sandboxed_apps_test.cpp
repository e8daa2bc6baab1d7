// Applications in sandboxes built the way Flatpak builds them (bubblewrap: a root and a PID
// namespace of their own, every player PID 2 inside), on a private PipeWire session: Pulse-API
// players (paplay, through pipewire-pulse) and a native one (pw-play) at once. The list gives each
// its PID on this machine and its Flatpak's app ID; a capture by that PID takes that player alone;
// mute takes it off the speakers and gives it back; an app followed as a whole keeps a player that
// is started again as a new process, and takes its newcomers.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_process_list.h"
#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/listed_players.h"
#include "support/sandbox.h"
#include "support/scratch_directory.h"
#include "support/subprocess.h"
#include "support/tavrin_process.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;
using testing::SpeakerRecorder;
using testing::Subprocess;

constexpr double kRate = 48000;
constexpr double kMeeting = 440;  // a Flatpak app's Pulse-API player
constexpr double kChat = 660;     // another Flatpak app's native player
constexpr double kPlain = 1000;   // a Pulse-API player in a sandbox that is no Flatpak
const std::string kMeetingApp = "org.tavrin.SandboxedMeeting";
const std::string kChatApp = "org.tavrin.SandboxedChat";

class SandboxedAppsTest : public testing::AudioSessionSuite {
  protected:
    void SetUp() override {
        AudioSessionSuite::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (const auto reason = Sandbox::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        // The Meeting app exported a desktop entry to the user's Flatpak installation; the Chat
        // app none. The machine's own entries play no part.
        const fs::path exports = scratch_.path() / "home/flatpak/exports/share/applications";
        fs::create_directories(exports);
        std::ofstream(exports / (kMeetingApp + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Sandboxed Meeting\nExec=meeting\n";
        fs::create_directories(scratch_.path() / "share");
    }

    std::vector<std::string> environment() const {
        return {"XDG_DATA_HOME=" + (scratch_.path() / "home").string(),
                "XDG_DATA_DIRS=" + (scratch_.path() / "share").string(),
                "FLATPAK_SYSTEM_DIR=" + (scratch_.path() / "system").string(), "LANG=C.UTF-8", "LC_ALL="};
    }

    // A player of a tone in a sandbox of its own: paplay (Pulse API) or pw-play (native).
    std::unique_ptr<Sandbox> play(const std::string& program, double frequency,
                                  std::optional<std::string> flatpakAppId) {
        Sandbox::Options options;
        options.flatpakAppId = std::move(flatpakAppId);
        options.folders = {session_->dir()};
        return std::make_unique<Sandbox>(scratch_.path().string(), "/usr/bin/" + program,
                                         std::vector<std::string>{session_->toneFile(frequency, 0.4)},
                                         options);
    }

    // Lists until every PID plays.
    std::optional<AudioProcessList> listUntilPlaying(const std::vector<pid_t>& pids) {
        auto listing = testing::listUntilPlaying(environment(), pids);
        lastList_ = listing.text;
        if (!listing.list) {
            ADD_FAILURE() << "the players never all played; last list: " << lastList_;
        }
        return listing.list;
    }
    std::unique_ptr<Subprocess> capture(const std::vector<std::string>& arguments) {
        return testing::startCapture(arguments, environment());
    }
    std::map<double, double> levelsCaptured(const std::vector<std::string>& arguments) {
        return testing::levelsCaptured(arguments, environment(), {kMeeting, kChat, kPlain});
    }

    testing::ScratchDirectory scratch_;
    std::string lastList_;
};

using testing::expectOnly;
using testing::sourceWith;

TEST_F(SandboxedAppsTest, EachPlayerIsListedAndCapturedByItsOwnPidAndItsAppById) {
    auto meeting = play("paplay", kMeeting, kMeetingApp);
    auto chat = play("pw-play", kChat, kChatApp);
    auto plain = play("paplay", kPlain, std::nullopt);
    const pid_t meetingPid = meeting->pid();
    const pid_t chatPid = chat->pid();
    const pid_t plainPid = plain->pid();
    ASSERT_TRUE(meetingPid > 0 && chatPid > 0 && plainPid > 0);
    // All three are PID 2 in their sandboxes, and other processes on this machine.
    for (const pid_t pid : {meetingPid, chatPid, plainPid}) {
        ASSERT_EQ(testing::namespacePids(pid).back(), 2) << pid;
    }

    const auto list = listUntilPlaying({meetingPid, chatPid, plainPid});
    ASSERT_TRUE(list.has_value());
    std::vector<std::int32_t> listed;
    for (const auto& source : list->sources) {
        listed.insert(listed.end(), source.pids.begin(), source.pids.end());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a PID twice: " << lastList_;
    EXPECT_EQ(std::find(listed.begin(), listed.end(), 2), listed.end()) << lastList_;
    EXPECT_EQ(*sourceWith(*list, meetingPid),
              (AudioProcessInfo{{meetingPid}, "Sandboxed Meeting", kMeetingApp, true}))
        << lastList_;
    EXPECT_EQ(*sourceWith(*list, chatPid), (AudioProcessInfo{{chatPid}, "SandboxedChat", kChatApp, true}))
        << lastList_;
    EXPECT_EQ(*sourceWith(*list, plainPid), (AudioProcessInfo{{plainPid}, "paplay", "", true})) << lastList_;

    expectOnly(levelsCaptured({"--include-processes", std::to_string(meetingPid)}), {kMeeting},
               "Meeting's PID");
    expectOnly(levelsCaptured({"--include-processes", std::to_string(chatPid)}), {kChat}, "Chat's PID");
    expectOnly(levelsCaptured({"--include-processes", std::to_string(plainPid)}), {kPlain}, "the plain PID");
    expectOnly(levelsCaptured({"--exclude-processes", std::to_string(plainPid)}), {kMeeting, kChat},
               "all but the plain PID");
    expectOnly(levelsCaptured({"--include-apps", kMeetingApp}), {kMeeting}, "the Meeting app");
    expectOnly(levelsCaptured({"--exclude-apps", kMeetingApp, kChatApp}), {kPlain}, "all but both apps");
}

TEST_F(SandboxedAppsTest, AMutedSandboxedPlayerLeavesTheSpeakersAndComesBack) {
    auto meeting = play("paplay", kMeeting, kMeetingApp);
    auto plain = play("paplay", kPlain, std::nullopt);
    ASSERT_TRUE(listUntilPlaying({meeting->pid(), plain->pid()}));
    SpeakerRecorder speakers(*session_);
    ASSERT_TRUE(speakers.waitFor(kMeeting, true, 3s));

    auto running = capture({"--mute", "--include-processes", std::to_string(meeting->pid())});
    EXPECT_TRUE(speakers.waitFor(kMeeting, false, 3s)) << "still on the speakers";
    const auto samples = testing::samplesDuring(*running, 400ms);
    EXPECT_GT(testing::toneLevel(samples, kRate, kMeeting), testing::kAudibleLevel) << running->err();
    EXPECT_LT(testing::toneLevel(samples, kRate, kPlain), testing::kSilentLevel);
    EXPECT_TRUE(speakers.waitFor(kPlain, true, 1s)) << "the other player left the speakers";

    running->signal(SIGINT);
    const auto status = running->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << running->err();
    EXPECT_TRUE(speakers.waitFor(kMeeting, true, 3s)) << "not given back";
}

// Pumps a capture and the speaker recorder together for `duration`, so that neither pipe fills
// and what each holds stays in step with the time.
void pumpBoth(Subprocess& capture, SpeakerRecorder& speakers, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        capture.pumpUntil([] { return false; }, 10ms);
        speakers.mark();
    }
}

// Waits, pumping both, until the tone is audible on the speakers over a quarter of a second.
bool waitForSpeakers(Subprocess& capture, SpeakerRecorder& speakers, double frequency,
                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::size_t from = speakers.mark();
        pumpBoth(capture, speakers, 250ms);
        if (testing::toneLevel(speakers.left(from, 250ms), kRate, frequency) > testing::kAudibleLevel) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST_F(SandboxedAppsTest, AnAppFollowedAsAWholeKeepsAPlayerStartedAgainAndTakesItsNewcomers) {
    // The capture starts before the app plays at all.
    auto running = capture({"--include-apps", kMeetingApp});
    SpeakerRecorder speakers(*session_);
    auto first = play("paplay", kMeeting, kMeetingApp);
    ASSERT_GT(first->pid(), 0);
    ASSERT_TRUE(waitForSpeakers(*running, speakers, kMeeting, 5s));
    pumpBoth(*running, speakers, 300ms);

    // The player stops and the app starts it again: a new process, as a browser does with its
    // audio process. The capture's gap is no longer than what the speakers hear of the restart.
    const std::size_t captureFrom = running->out().size() - running->out().size() % 4;
    const std::size_t speakersFrom = speakers.mark();
    const pid_t firstPid = first->pid();
    first->stop();
    auto again = play("paplay", kMeeting, kMeetingApp);
    ASSERT_GT(again->pid(), 0);
    EXPECT_NE(again->pid(), firstPid);
    pumpBoth(*running, speakers, 1500ms);
    const auto captured = testing::floatSamples(running->out(), captureFrom);
    const auto heard = speakers.left(speakersFrom, 1500ms);
    const double restart = testing::longestGapMs(heard, kRate, testing::kSilentLevel);
    const double gap = testing::longestGapMs(captured, kRate, testing::kSilentLevel);
    EXPECT_GT(testing::toneLevel(captured, kRate, kMeeting), testing::kAudibleLevel) << running->err();
    EXPECT_LE(gap, restart + 100) << "the speakers were silent for " << restart << " ms";

    // A second player of the app (a native one, as another window would open) is taken too.
    auto newcomer = play("pw-play", kChat, kMeetingApp);
    ASSERT_GT(newcomer->pid(), 0);
    bool both = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         !both && std::chrono::steady_clock::now() < deadline;) {
        const auto samples = testing::samplesDuring(*running, 250ms);
        both = testing::toneLevel(samples, kRate, kChat) > testing::kAudibleLevel &&
               testing::toneLevel(samples, kRate, kMeeting) > testing::kAudibleLevel;
    }
    EXPECT_TRUE(both) << running->err();
    running->signal(SIGINT);
    const auto status = running->finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << running->err();
}

}  // namespace
}  // namespace tavrin
