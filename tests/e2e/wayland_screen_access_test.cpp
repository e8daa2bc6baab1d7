// The screen-access commands of the real binary on a private headless Wayland desktop (sway, the
// desktop portal and its wlroots backend on a bus of their own), on desktops that lack the portal or
// its ScreenCast interface, and with no session bus or one that never answers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/audio_session_suite.h"
#include "support/private_wayland_session.h"
#include "support/scratch_directory.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::PrivateWaylandSession;
using testing::RunResult;

// The check's limit is 5 s; past this the command counts as hung and is killed.
constexpr auto kHangLimit = 8s;

const std::string kGranted = "{\"granted\":true}\n";
const std::string kNotGranted = "{\"granted\":false}\n";

RunResult runTavrin(const std::vector<std::string>& environment, const std::string& command) {
    return testing::runProgram(TAVRIN_BINARY, {command}, kHangLimit, {environment});
}

// The answer on stdout with its status, and the one info line on stderr that holds `reason`
// (none when `reason` is empty).
void expectAnswer(const RunResult& result, const std::string& line, int status, const std::string& reason) {
    EXPECT_TRUE(result.status.exited)
        << "ended by signal " << result.status.code << " (hung?); stderr: " << result.err;
    EXPECT_EQ(result.status.code, status);
    EXPECT_EQ(result.out, line);
    if (reason.empty()) {
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("\"message_type\":\"info\""), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
}

const std::string kAskedAtCapture = "the desktop portal asks the user at each screen capture";

// The portal's ScreenCast backend opens a PipeWire stream for the cast: the desktops run on the
// test run's audio session.
class WaylandDesktopTest : public testing::AudioSessionSuite {
  protected:
    void start(PrivateWaylandSession::Portal portal) {
        desktop_ = std::make_unique<PrivateWaylandSession>(portal);
        ASSERT_TRUE(desktop_->started()) << desktop_->failure();
    }

    std::unique_ptr<PrivateWaylandSession> desktop_;
};

TEST_F(WaylandDesktopTest, RequestIsGrantedWhenThePortalSharesAnOutputAndTheSessionIsClosed) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::sharingFirstOutput));
    ASSERT_TRUE(desktop_->monitorSessionClose()) << desktop_->failure();
    expectAnswer(runTavrin(desktop_->environment(), "--request-screen-access"), kGranted, 0, "");
    EXPECT_EQ(desktop_->sessionCloseCalls(), 1) << desktop_->failure();
}

TEST_F(WaylandDesktopTest, CheckIsNotGrantedBecauseThePortalAsksAtEachCapture) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::sharingFirstOutput));
    ASSERT_TRUE(desktop_->monitorSessionClose()) << desktop_->failure();
    expectAnswer(runTavrin(desktop_->environment(), "--check-screen-access"), kNotGranted, 1,
                 kAskedAtCapture);
    EXPECT_EQ(desktop_->sessionCloseCalls(), 0);  // the check opens no session
}

TEST_F(WaylandDesktopTest, RequestCancelledInTheChooserIsNotGrantedAndTheSessionIsClosed) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::cancellingChooser));
    ASSERT_TRUE(desktop_->monitorSessionClose()) << desktop_->failure();
    expectAnswer(runTavrin(desktop_->environment(), "--request-screen-access"), kNotGranted, 1,
                 "The user cancelled the desktop portal's screen-capture request");
    EXPECT_EQ(desktop_->sessionCloseCalls(), 1) << desktop_->failure();
}

// The portal runs, configured for the wlroots backend, which is not there: its ScreenCast interface
// offers nothing.
TEST_F(WaylandDesktopTest, APortalWithoutItsScreenCastBackendGrantsNothing) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::withoutScreenCast));
    for (const char* command : {"--check-screen-access", "--request-screen-access"}) {
        SCOPED_TRACE(command);
        expectAnswer(runTavrin(desktop_->environment(), command), kNotGranted, 1,
                     "The desktop portal has no working ScreenCast interface: no screen capture is possible");
    }
}

TEST_F(WaylandDesktopTest, NoPortalOnTheBusGrantsNothing) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::none));
    for (const char* command : {"--check-screen-access", "--request-screen-access"}) {
        SCOPED_TRACE(command);
        expectAnswer(runTavrin(desktop_->environment(), command), kNotGranted, 1,
                     "No desktop portal on the session bus: no screen capture is possible");
    }
}

// A portal that holds its name on the bus and never answers, like one that hangs.
TEST_F(WaylandDesktopTest, APortalThatNeverAnswersGrantsNothingWithinTheLimit) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::sharingFirstOutput));
    desktop_->pausePortal();
    // Both at once: each waits out the same limit.
    testing::Subprocess check(TAVRIN_BINARY, {"--check-screen-access"}, {desktop_->environment()});
    testing::Subprocess request(TAVRIN_BINARY, {"--request-screen-access"}, {desktop_->environment()});
    for (testing::Subprocess* command : {&check, &request}) {
        const auto status = command->finish(kHangLimit);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.code << " (hung?)";
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(command->out(), kNotGranted);
        EXPECT_NE(command->err().find("The desktop portal did not answer in time"), std::string::npos)
            << command->err();
        EXPECT_NE(command->err().find("\"timeoutMs\":\"5000\""), std::string::npos) << command->err();
    }
}

// A Wayland session whose bus cannot be reached, beside an X server that XWayland would be.
TEST(WaylandWithoutBusTest, NoSessionBusGrantsNothing) {
    testing::ScratchDirectory runtime;  // holds no bus socket
    const std::vector<std::string> environment{
        "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland",
        "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + runtime.path().string()};
    for (const char* command : {"--check-screen-access", "--request-screen-access"}) {
        SCOPED_TRACE(command);
        expectAnswer(runTavrin(environment, command), kNotGranted, 1, "No session bus");
    }
}

TEST(WaylandWithoutBusTest, ABusThatNeverAnswersGrantsNothingWithinTheLimit) {
    // A socket that accepts connections and never says a word, like a hung bus.
    testing::ScratchDirectory dir;
    const std::string path = (dir.path() / "bus").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    const std::vector<std::string> environment{"WAYLAND_DISPLAY=wayland-0",
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path};
    // Both at once: each waits out the same limit.
    testing::Subprocess check(TAVRIN_BINARY, {"--check-screen-access"}, {environment});
    testing::Subprocess request(TAVRIN_BINARY, {"--request-screen-access"}, {environment});
    for (testing::Subprocess* command : {&check, &request}) {
        const auto status = command->finish(kHangLimit);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.code << " (hung?)";
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(command->out(), kNotGranted);
        EXPECT_NE(command->err().find("did not greet us"), std::string::npos) << command->err();
    }
    ::close(fd);
}

}  // namespace
}  // namespace tavrin
