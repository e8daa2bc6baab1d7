// Audio clients of the kinds a desktop runs, on a private PipeWire session: Pulse-API clients
// (through pipewire-pulse, as browsers and Electron apps), ALSA clients (through the pipewire ALSA
// plugin) and a real application with an installed desktop entry.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_process_list.h"
#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::AudioSession;
using testing::Player;
using testing::Subprocess;

// A tone played at 0.4 that arrives counts as audible above this level; silence stays below 0.01.
using testing::kAudibleLevel;

// Runs the real binary beside real players and checks both what it lists and what it captures.
// Tests start a player on the shared session_, poll the process list with listUntil until that
// player has reached the state they need, and then compare its entry or start a capture. Captures
// are judged by the level of each player's tone in the samples, and stop() ends them, so a clean
// exit is part of the check.
class ClientApiTest : public testing::AudioSessionSuite {
  protected:
    // Names come from the machine's installed desktop entries only, in the unlocalized form.
    static std::vector<std::string> listEnvironment() {
        // XDG_DATA_HOME names a directory under the session's own, which keeps the user's entries
        // from overriding those in /usr/share. LC_ALL is set to empty because a value inherited
        // from the caller would take precedence over LANG; an empty one counts as unset.
        return {"XDG_DATA_DIRS=/usr/share", "XDG_DATA_HOME=" + session_->dir() + "/no-data", "LANG=C.UTF-8",
                "LC_ALL="};
    }

    // Lists until the source holding `pid` satisfies `wanted` and returns that source; the clients
    // take a moment to connect and start.
    static std::optional<AudioProcessInfo> listUntil(
        pid_t pid, const std::function<bool(const AudioProcessInfo&)>& wanted) {
        Subprocess::Options options;
        options.extraEnvironment = listEnvironment();
        std::string last;
        // The deadline is checked only between runs. A run that starts just before it may still
        // take its own 30 s.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto result = testing::runProgram(TAVRIN_BINARY, {"--list-processes"}, 30s, options);
            last = result.out + result.err;
            // With exceptions off, output that is not JSON gives a discarded value instead of a
            // throw that would end the test at the first bad run.
            const Json json = Json::parse(result.out, nullptr, false);
            if (const auto list = AudioProcessList::fromJson(json)) {
                for (const auto& source : list->sources) {
                    // One source can hold several processes, so the PID is searched for in its
                    // whole list, and `wanted` must hold for that same source.
                    if (std::find(source.pids.begin(), source.pids.end(), pid) != source.pids.end() &&
                        wanted(source)) {
                        return source;
                    }
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        // ADD_FAILURE records the failure but does not leave the function, and an ASSERT could not
        // be used in one that returns a value. Callers still have to check the optional before
        // they use it.
        ADD_FAILURE() << "process " << pid << " never reached the expected state; last list: " << last;
        return std::nullopt;
    }

    static bool playing(const AudioProcessInfo& source) { return source.isPlaying; }

    static std::unique_ptr<Subprocess> tavrin(const std::vector<std::string>& arguments) {
        return std::make_unique<Subprocess>(TAVRIN_BINARY, arguments);
    }

    // Ends a capture as Ctrl+C would. It must handle SIGINT and exit with code 0 within 10 s;
    // being killed by the signal fails the test.
    static void stop(Subprocess& capture) {
        capture.signal(SIGINT);
        const auto status = capture.finish(10s);
        EXPECT_TRUE(status.exited && status.code == 0) << capture.err();
    }
};

struct ListCase {
    Player player;
    const char* name;  // what the client announces itself as
};

class ClientListTest : public ClientApiTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ClientListTest, ListsThePlayerUnderItsAnnouncedName) {
    auto player = session_->playWith(GetParam().player, 440, 0.4);
    const auto source = listUntil(player->pid(), playing);
    ASSERT_TRUE(source.has_value());
    // The whole entry is compared, so an extra PID in the source fails too. The third field is
    // empty for these players, whereas the mpv test below expects "mpv" there.
    EXPECT_EQ(*source, (AudioProcessInfo{{player->pid()}, GetParam().name, "", true}));
}

INSTANTIATE_TEST_SUITE_P(Players, ClientListTest,
                         ::testing::Values(ListCase{Player::paplay, "paplay"},
                                           ListCase{Player::aplay, "PipeWire ALSA [aplay]"}),
                         [](const auto& info) {
                             return std::string(testing::playerName(info.param.player));
                         });

// One selection option and the tones it should let through, in Hz. The chosen player sounds at 440
// and the other at 1000, so including the chosen one gives heard 440 and absent 1000, and
// excluding it swaps the two.
struct SelectionCase {
    Player player;
    const char* option;
    double heard;
    double absent;
};

class ClientSelectionTest : public ClientApiTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ClientSelectionTest, TakesOnlyTheSelectedPlayer) {
    // Two players of the same kind: the process ID, not the kind of client, makes the choice.
    auto chosen = session_->playWith(GetParam().player, 440, 0.4);
    auto other = session_->playWith(GetParam().player, 1000, 0.4);
    // Both must be playing before the capture starts. Otherwise a missing tone could mean that its
    // player had not begun yet, not that the selection kept it out.
    ASSERT_TRUE(listUntil(chosen->pid(), playing) && listUntil(other->pid(), playing));

    auto capture = tavrin({GetParam().option, std::to_string(chosen->pid())});
    ASSERT_TRUE(capture->waitForStdoutBytes(1, 5s)) << capture->err();
    const std::vector<float> samples = testing::samplesDuring(*capture, 500ms, 400ms);
    EXPECT_GT(testing::toneLevel(samples, 48000, GetParam().heard), kAudibleLevel) << capture->err();
    EXPECT_LT(testing::toneLevel(samples, 48000, GetParam().absent), 0.01);
    stop(*capture);
}

INSTANTIATE_TEST_SUITE_P(Players, ClientSelectionTest,
                         ::testing::Values(SelectionCase{Player::paplay, "--include-processes", 440, 1000},
                                           SelectionCase{Player::paplay, "--exclude-processes", 1000, 440},
                                           SelectionCase{Player::aplay, "--include-processes", 440, 1000},
                                           SelectionCase{Player::aplay, "--exclude-processes", 1000, 440}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // option is reduced to a word. It is needed because each player
                             // occurs twice and names must be unique.
                             return std::string(testing::playerName(info.param.player)) + "_" +
                                    (std::string(info.param.option) == "--include-processes" ? "include"
                                                                                             : "exclude");
                         });

// A connection to mpv's JSON IPC socket.
class MpvControl {
  public:
    // Connects, waiting for mpv to create the socket.
    explicit MpvControl(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each attempt gets a new socket.
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying at most one byte less than the array leaves the last byte of the zeroed
            // address as the terminator, which std::string::copy does not write itself.
            path.copy(address.sun_path, sizeof(address.sun_path) - 1);
            if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                return;
            }
            // This also sets fd_ back to -1, so running out of time leaves connected() false,
            // which is how the caller learns of the failure.
            close();
            std::this_thread::sleep_for(50ms);
        }
    }
    ~MpvControl() { close(); }
    MpvControl(const MpvControl&) = delete;
    MpvControl& operator=(const MpvControl&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends one command and waits for mpv's answer to it.
    bool command(const Json& arguments) {
        // mpv reads one JSON object per line, so the newline is what completes the command. The ID
        // can be constant because each call waits for its answer before another is sent.
        const std::string line = Json{{"command", arguments}, {"request_id", 1}}.dump() + "\n";
        // MSG_NOSIGNAL turns a write to an mpv that has gone into an error return; without it
        // SIGPIPE would end the whole test program. A partial send counts as failure.
        if (!connected() ||
            ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        std::string answers;
        char buffer[4096];
        // mpv also writes event lines to this socket, so reading goes on until the answer's ID
        // turns up. The search covers everything received so far, since the ID may be split
        // between two reads.
        while (answers.find("\"request_id\":1") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            // Zero means that mpv closed the connection and a negative value is an error; no
            // answer can follow either.
            if (n <= 0) {
                return false;
            }
            answers.append(buffer, static_cast<std::size_t>(n));
        }
        return answers.find("\"error\":\"success\"") != std::string::npos;
    }

  private:
    // May be called repeatedly: resetting fd_ keeps the destructor from closing a descriptor
    // number that is no longer ours.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

class RealApplicationTest : public ClientApiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealApplicationTest, MpvIsListedUnderItsDesktopEntryAndCapturedOnceUnpaused) {
    // The output's name is part of the path, so the two parameterized runs do not meet on one
    // socket.
    const std::string socket = session_->dir() + "/mpv-" + GetParam() + ".socket";
    Subprocess::Options quiet;
    quiet.captureStdout = false;
    Subprocess mpv(
        "/usr/bin/mpv",
        {"--no-config", "--really-quiet", "--pause", "--no-video", "--vo=null",
         std::string("--ao=") + GetParam(), "--input-ipc-server=" + socket, session_->toneFile(440, 0.4)},
        quiet);
    MpvControl control(socket);
    ASSERT_TRUE(control.connected()) << "mpv's IPC socket never came up";

    // Paused, it is known under the Name of /usr/share/applications/mpv.desktop, and silent.
    const auto paused = listUntil(mpv.pid(), [](const AudioProcessInfo&) { return true; });
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(*paused, (AudioProcessInfo{{mpv.pid()}, "mpv Media Player", "mpv", false}));

    auto capture = tavrin({"--include-processes", std::to_string(mpv.pid())});
    // The player is still paused, so the start of the capture is taken from its message and not
    // from any sound.
    ASSERT_TRUE(capture->waitForStderr("\"stream_start\"", 5s)) << capture->err();

    // Unpausing only now checks that a stream which was silent when the capture began is heard
    // once it plays.
    ASSERT_TRUE(control.command({"set_property", "pause", false}));
    ASSERT_TRUE(listUntil(mpv.pid(), playing));
    const std::vector<float> samples = testing::samplesDuring(*capture, 500ms, 400ms);
    EXPECT_GT(testing::toneLevel(samples, 48000, 440), kAudibleLevel) << capture->err();
    stop(*capture);
}

INSTANTIATE_TEST_SUITE_P(AudioOutputs, RealApplicationTest, ::testing::Values("pipewire", "pulse"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavrin
