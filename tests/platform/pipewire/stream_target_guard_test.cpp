// The stream target guard's process plumbing, with stand-in executables: what it is told arrives
// on its records descriptor, a guard that ended is noticed, and telling a gone guard never raises
// SIGPIPE in the caller.

#include "platform/pipewire/stream_target_guard.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/scratch_directory.h"

namespace tavrin::pipewire {
namespace {

using namespace std::chrono_literals;

class StreamTargetGuardTest : public ::testing::Test {
  protected:
    // Waits until the guard process has ended, as the loop watches for it.
    static bool ended(const StreamTargetGuard& guard, std::chrono::milliseconds timeout) {
        pollfd watch{guard.endWatch(), POLLIN, 0};
        return ::poll(&watch, 1, static_cast<int>(timeout.count())) == 1;
    }

    testing::ScratchDirectory dir_;
};

TEST_F(StreamTargetGuardTest, RecordsReachTheGuardWhoseOutputGoesNowhere) {
    // The stand-in keeps where its standard error goes, and the records.
    const std::string out = dir_.path().string();
    {
        StreamTargetGuard guard;
        ASSERT_TRUE(guard.start(
            dir_.script("readlink /proc/$$/fd/2 > '" + out + "/stdout'; cat <&3 > '" + out + "/records'")));
        ASSERT_TRUE(guard.remember(41, "tavrin-aggregate-device.1.ab"));
        ASSERT_TRUE(guard.remember(42, "tavrin-aggregate-device.1.ab"));
        ASSERT_TRUE(guard.rememberPrevious(42, "target.node", "Spa:Id", "57"));
        ASSERT_TRUE(guard.rememberPrevious(42, "target.object", "", "a name with spaces"));
        // One the records cannot carry is left out: a clean stop still puts it back.
        ASSERT_TRUE(guard.rememberPrevious(42, "target.object", "", "two\nlines"));
        ASSERT_TRUE(guard.forget(41));
    }  // closing the socket ends the records
    for (int attempt = 0; attempt < 100 && dir_.read("records").empty(); ++attempt) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(
        dir_.read("records"),
        "S 41 tavrin-aggregate-device.1.ab\nS 42 tavrin-aggregate-device.1.ab\nP 42 target.node Spa:Id 57\n"
        "P 42 target.object - a name with spaces\nC 41\n");
    EXPECT_EQ(dir_.read("stdout"), "/dev/null\n");
}

TEST_F(StreamTargetGuardTest, AGuardThatEndedIsSeenAndTellingItFailsWithoutSigpipe) {
    StreamTargetGuard guard;
    ASSERT_TRUE(guard.start(dir_.script("exit 3")));
    ASSERT_TRUE(ended(guard, 5s));
    // The caller has SIGPIPE at its default: a plain write to the gone guard would end this test.
    // Every record fails alike: the retargeter reports any of them as the guard's end.
    const auto told = guard.remember(7, "tavrin-aggregate-device.1.ab");
    ASSERT_FALSE(told);
    EXPECT_EQ(told.error(), "the stream target guard has gone");
    EXPECT_FALSE(guard.rememberPrevious(7, "target.object", "", "speakers"));
    EXPECT_FALSE(guard.forget(7));
    EXPECT_EQ(guard.collect(), "exited with status 3");
    EXPECT_FALSE(guard.running());
    EXPECT_FALSE(guard.remember(8, "tavrin-aggregate-device.1.ab"));
}

TEST_F(StreamTargetGuardTest, AGuardThatCannotStartIsAnErrorWithItsReason) {
    StreamTargetGuard guard;
    const auto started = guard.start((dir_.path() / "missing").string());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("No such file"), std::string::npos) << started.error();
    EXPECT_FALSE(guard.running());
    EXPECT_FALSE(guard.remember(1, "x"));
}

}  // namespace
}  // namespace tavrin::pipewire
