// The stream target guard's process plumbing, with stand-in executables: what it is told arrives
// on its records descriptor, a guard that ended is noticed, and telling a gone guard never raises
// SIGPIPE in the caller.

#include "platform/pipewire/stream_target_guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavrin::pipewire {
namespace {

using namespace std::chrono_literals;

class StreamTargetGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tavrin-guard-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An executable shell script with `body`.
    std::string script(const std::string& body) {
        const std::string path = (dir_ / "guard.sh").string();
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits until the guard's socket says the guard process ended.
    static bool ended(const StreamTargetGuard& guard, std::chrono::milliseconds timeout) {
        pollfd watch{guard.socket(), POLLIN, 0};
        return ::poll(&watch, 1, static_cast<int>(timeout.count())) == 1;
    }

    std::filesystem::path dir_;
};

TEST_F(StreamTargetGuardTest, RecordsReachTheGuardWhoseOutputGoesNowhere) {
    // The stand-in keeps where its standard error goes, and the records.
    const std::string out = dir_.string();
    {
        StreamTargetGuard guard;
        ASSERT_TRUE(guard.start(
            script("readlink /proc/$$/fd/2 > '" + out + "/stdout'; cat <&3 > '" + out + "/records'")));
        ASSERT_TRUE(guard.remember(41, "tavrin-aggregate-device.1.ab"));
        ASSERT_TRUE(guard.remember(42, "tavrin-aggregate-device.1.ab"));
        guard.rememberPrevious(42, "target.node", "Spa:Id", "57");
        guard.rememberPrevious(42, "target.object", "", "a name with spaces");
        guard.rememberPrevious(42, "target.object", "", "two\nlines");  // cannot be carried: left out
        guard.forget(41);
    }  // closing the socket ends the records
    for (int attempt = 0; attempt < 100 && read("records").empty(); ++attempt) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(
        read("records"),
        "S 41 tavrin-aggregate-device.1.ab\nS 42 tavrin-aggregate-device.1.ab\nP 42 target.node Spa:Id 57\n"
        "P 42 target.object - a name with spaces\nC 41\n");
    EXPECT_EQ(read("stdout"), "/dev/null\n");
}

TEST_F(StreamTargetGuardTest, AGuardThatEndedIsSeenAndTellingItFailsWithoutSigpipe) {
    StreamTargetGuard guard;
    ASSERT_TRUE(guard.start(script("exit 3")));
    ASSERT_TRUE(ended(guard, 5s));
    // The caller has SIGPIPE at its default: a plain write to the gone guard would end this test.
    const auto told = guard.remember(7, "tavrin-aggregate-device.1.ab");
    ASSERT_FALSE(told);
    EXPECT_EQ(guard.collect(), "exited with status 3");
    EXPECT_FALSE(guard.running());
    EXPECT_FALSE(guard.remember(8, "tavrin-aggregate-device.1.ab"));
}

TEST_F(StreamTargetGuardTest, AGuardThatCannotStartIsAnErrorWithItsReason) {
    StreamTargetGuard guard;
    const auto started = guard.start((dir_ / "missing").string());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("No such file"), std::string::npos) << started.error();
    EXPECT_FALSE(guard.running());
    EXPECT_FALSE(guard.remember(1, "x"));
}

}  // namespace
}  // namespace tavrin::pipewire
