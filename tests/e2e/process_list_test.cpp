// The list and watch commands of the real binary on a private PipeWire session, with real
// players and recorders as audio clients.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/audio_process_list.h"
#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/process_tree.h"
#include "support/sandbox.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AudioSession;
using testing::parentOf;
using testing::Subprocess;

// A temporary folder with data directories for desktop entries and a folder of programs.
class TempTree {
  public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-e2e-apps.XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ + "/share/applications");
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/bin");
    }
    ~TempTree() {
        std::error_code error;
        fs::remove_all(root_, error);
    }
    const std::string& root() const { return root_; }

    void write(const std::string& relative, const std::string& text, bool executable = false) const {
        const std::string path = root_ + "/" + relative;
        std::ofstream(path, std::ios::binary) << text;
        if (executable) {
            fs::permissions(path, fs::perms::owner_all);
        }
    }

    // Desktop entries come from this tree only, so the machine's own entries play no part.
    std::vector<std::string> environment(const std::string& locale = "C.UTF-8") const {
        return {"XDG_DATA_HOME=" + root_ + "/home", "XDG_DATA_DIRS=" + root_ + "/share", "LANG=" + locale,
                "LC_ALL="};
    }

  private:
    std::string root_;
};

// Kills the children of a process when it goes, before the process itself is killed.
class ChildReaper {
  public:
    explicit ChildReaper(pid_t parent) : parent_(parent) {}
    ~ChildReaper() {
        for (const pid_t child : testing::childrenOf(parent_)) {
            ::kill(child, SIGKILL);
        }
    }

  private:
    pid_t parent_;
};

class ProcessListTest : public testing::AudioSessionSuite {
  protected:
    void SetUp() override {
        AudioSessionSuite::SetUp();
        if (!HasFatalFailure()) {
            tone_ = session_->toneFile(440, 0.2);
        }
    }

    // One run of --list-processes: its single line, read back.
    std::optional<AudioProcessList> listOnce(const std::vector<std::string>& environment) {
        Subprocess::Options options;
        options.extraEnvironment = environment;
        const auto result = testing::runProgram(TAVRIN_BINARY, {"--list-processes"}, 30s, options);
        EXPECT_TRUE(result.status.exited && result.status.code == 0) << result.err;
        lastOut_ = result.out;
        if (result.out.empty() || result.out.find('\n') != result.out.size() - 1) {
            ADD_FAILURE() << "not one line: " << result.out;
            return std::nullopt;
        }
        try {
            return AudioProcessList::fromJson(Json::parse(result.out));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON (" << e.what() << "): " << result.out;
            return std::nullopt;
        }
    }

    // Lists until `done` holds for the list (players take a moment to appear and start).
    std::optional<AudioProcessList> listUntil(const std::function<bool(const AudioProcessList&)>& done,
                                              const std::vector<std::string>& environment) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        std::optional<AudioProcessList> list;
        while (std::chrono::steady_clock::now() < deadline) {
            list = listOnce(environment);
            if (!list || done(*list)) {
                return list;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the list never reached the expected state; last: " << lastOut_;
        return std::nullopt;
    }

    std::unique_ptr<Subprocess> play(const std::string& program = "/usr/bin/pw-play",
                                     std::vector<std::string> arguments = {}) {
        arguments.push_back(tone_);
        Subprocess::Options options;
        options.captureStdout = false;
        return std::make_unique<Subprocess>(program, arguments, options);
    }

    static const AudioProcessInfo* entryWith(const AudioProcessList& list, pid_t pid) {
        for (const auto& source : list.sources) {
            if (std::find(source.pids.begin(), source.pids.end(), pid) != source.pids.end()) {
                return &source;
            }
        }
        return nullptr;
    }

    std::string tone_;
    std::string lastOut_;
    TempTree tree_;
};

TEST_F(ProcessListTest, ListsPlayersUnderTheirNameAndLeavesOutASilentRecorder) {
    auto first = play();
    auto second = play();
    Subprocess::Options quiet;
    quiet.captureStdout = false;
    Subprocess recorder("/usr/bin/pw-record", {tree_.root() + "/recording.wav"}, quiet);

    const auto list = listUntil(
        [&](const AudioProcessList& l) {
            const auto* a = entryWith(l, first->pid());
            const auto* b = entryWith(l, second->pid());
            return a != nullptr && b != nullptr && a->isPlaying && b->isPlaying;
        },
        tree_.environment());
    ASSERT_TRUE(list.has_value());
    // Two clients without a desktop entry but with the same announced name and identifier are one
    // source; the recorder plays nothing and belongs to no application, so it is left out.
    const auto* players = entryWith(*list, first->pid());
    std::vector<std::int32_t> expected = {first->pid(), second->pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*players, (AudioProcessInfo{expected, "pw-play", "", true})) << lastOut_;
    EXPECT_EQ(entryWith(*list, recorder.pid()), nullptr) << lastOut_;
}

TEST_F(ProcessListTest, GroupsAnApplicationAndItsChildUnderItsDesktopEntry) {
    // The application: a copy of the player under its own name, started through a script that first
    // starts a second player as its child and then becomes the application itself.
    fs::copy_file("/usr/bin/pw-cat", tree_.root() + "/bin/tavrin-test-player");
    tree_.write("bin/launch",
                "#!/bin/sh\n/usr/bin/pw-play \"$1\" &\nexec \"" + tree_.root() +
                    "/bin/tavrin-test-player\" --playback \"$1\"\n",
                true);
    tree_.write("share/applications/org.tavrin.TestPlayer.desktop",
                "[Desktop Entry]\nType=Application\nName=Tavrin Test Player\nName[de]=Tavrin-Testspieler\n"
                "Exec=" +
                    tree_.root() + "/bin/tavrin-test-player %f\n");
    auto application = play(tree_.root() + "/bin/launch");
    ChildReaper reaper(application->pid());
    auto outsider = play();

    const auto grouped = [&](const AudioProcessList& l) {
        const auto* entry = entryWith(l, application->pid());
        return entry != nullptr && entry->pids.size() == 2 && entry->isPlaying &&
               entryWith(l, outsider->pid());
    };
    auto list = listUntil(grouped, tree_.environment());
    ASSERT_TRUE(list.has_value());
    const auto* entry = entryWith(*list, application->pid());
    EXPECT_EQ(entry->name, "Tavrin Test Player");
    EXPECT_EQ(entry->bundleId, "org.tavrin.TestPlayer");
    const pid_t child = entry->pids[0] == application->pid() ? entry->pids[1] : entry->pids[0];
    EXPECT_EQ(parentOf(child), application->pid());
    EXPECT_TRUE(std::is_sorted(entry->pids.begin(), entry->pids.end()));
    EXPECT_NE(entryWith(*list, outsider->pid()), entry);

    // The name follows the user's language.
    list = listUntil(grouped, tree_.environment("de_DE.UTF-8"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(entryWith(*list, application->pid())->name, "Tavrin-Testspieler");
}

TEST_F(ProcessListTest, KeepsOneValidJsonLineWhateverNameAPlayerGivesItself) {
    // One stream announces a name with a quote, a backslash and a line feed (escaped in the
    // property text). The audio server refuses text that is not UTF-8, so the invalid bytes come
    // from the other place names are read from: an installed desktop entry.
    auto announcing = play("/usr/bin/pw-play", {"-P", R"({ application.name = "we\"ird\nname\\end" })"});
    fs::copy_file("/usr/bin/pw-cat", tree_.root() + "/bin/odd-player");
    tree_.write("share/applications/odd.desktop",
                std::string("[Desktop Entry]\nType=Application\nName=a\"b\\nc") + "\xFF\xFE\xC3" +
                    "d\nExec=" + tree_.root() + "/bin/odd-player\n");
    auto entryPlayer = play(tree_.root() + "/bin/odd-player", {"--playback"});

    const auto list = listUntil(
        [&](const AudioProcessList& l) {
            const auto* a = entryWith(l, announcing->pid());
            const auto* b = entryWith(l, entryPlayer->pid());
            return a != nullptr && a->isPlaying && b != nullptr && b->isPlaying;
        },
        tree_.environment());
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(entryWith(*list, announcing->pid())->name, "we\"ird\nname\\end") << lastOut_;
    EXPECT_EQ(entryWith(*list, entryPlayer->pid())->name,
              "a\"b\nc\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "d")
        << lastOut_;
    EXPECT_EQ(entryWith(*list, entryPlayer->pid())->bundleId, "odd");
}

// Lines that the watch command wrote, each checked to be one JSON document.
std::vector<AudioProcessList> watchLines(const Subprocess& watcher) {
    std::vector<AudioProcessList> lines;
    std::string_view out = watcher.out();
    while (true) {
        const auto end = out.find('\n');
        if (end == std::string_view::npos) {
            break;
        }
        auto list = AudioProcessList::fromJson(Json::parse(out.substr(0, end)));
        EXPECT_TRUE(list.has_value()) << out.substr(0, end);
        lines.push_back(list.value_or(AudioProcessList{}));
        out.remove_prefix(end + 1);
    }
    return lines;
}

TEST_F(ProcessListTest, WatchPrintsAtOnceAndThenOnlyWhenTheListChanges) {
    Subprocess::Options options;
    options.extraEnvironment = tree_.environment();
    Subprocess watcher(TAVRIN_BINARY, {"--watch-processes", "--watch-interval", "100"}, options);
    ASSERT_TRUE(watcher.pumpUntil([&] { return watchLines(watcher).size() == 1; }, 3s)) << watcher.err();

    auto player = play();
    const auto playing = [&] {
        const auto lines = watchLines(watcher);
        const auto* entry = lines.empty() ? nullptr : entryWith(lines.back(), player->pid());
        return entry != nullptr && entry->isPlaying;
    };
    ASSERT_TRUE(watcher.pumpUntil(playing, 15s)) << watcher.out();

    // A second of polls every 0.1 s on an unchanged list writes nothing.
    const std::size_t linesWhilePlaying = watchLines(watcher).size();
    watcher.pumpUntil([] { return false; }, 1000ms);
    EXPECT_EQ(watchLines(watcher).size(), linesWhilePlaying) << watcher.out();

    const pid_t gone = player->pid();
    player.reset();
    ASSERT_TRUE(
        watcher.pumpUntil([&] { return entryWith(watchLines(watcher).back(), gone) == nullptr; }, 15s))
        << watcher.out();
    const auto lines = watchLines(watcher);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].toJson(), lines[i - 1].toJson()) << "line " << i << " repeats the one before";
    }
    EXPECT_TRUE(watcher.out().ends_with("\n"));
    watcher.signal(SIGTERM);
    const auto status = watcher.finish(5s);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.code, SIGTERM);
}

// The watch outlives its audio server: killed and started again, the server is found again and a
// player that starts then is listed, without the watch ending.
TEST(ProcessWatchRestartTest, AWatchFindsItsRestartedServerAndListsAPlayerThatStartsThen) {
    AudioSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    Subprocess watcher(TAVRIN_BINARY, {"--watch-processes", "--watch-interval", "100"});
    ASSERT_TRUE(watcher.pumpUntil([&] { return !watcher.out().empty(); }, 3s)) << watcher.err();

    Subprocess restarting(TAVRIN_SOURCE_DIR "/scripts/audio-session", {"restart", session.dir()});
    ASSERT_TRUE(watcher.pumpUntil([&] { return restarting.waitForExit(1ms); }, 20s)) << restarting.err();
    EXPECT_GE(watcher.errLineIndex("Lost the connection to the audio server"), 0) << watcher.err();
    auto player = session.play(440);
    const auto listed = [&] {
        return watcher.out().find("\"pids\":[" + std::to_string(player->pid()) + "]") != std::string::npos;
    };
    EXPECT_TRUE(watcher.pumpUntil(listed, 5s))
        << "the player after the restart was not listed: " << watcher.out() << watcher.err();
    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.finish(5s).code, SIGTERM) << "the watch ended before it was stopped: " << watcher.err();
}

}  // namespace
}  // namespace tavrin
