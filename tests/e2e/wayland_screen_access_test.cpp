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
#include <memory>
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
// test's own audio session.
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
    EXPECT_EQ(desktop_->sessionCloseCalls(1), 1) << desktop_->failure();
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
    EXPECT_EQ(desktop_->sessionCloseCalls(1), 1) << desktop_->failure();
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

// A socket that accepts connections and never says a word, like a hung session bus.
class SilentBus {
  public:
    explicit SilentBus(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        listening_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::listen(fd_, 16) == 0;
    }
    ~SilentBus() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    bool listening() const { return listening_; }
    std::string address() const { return "unix:path=" + path_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
};

// Whatever never answers, the commands give up at the limit: a portal that holds its name on the
// bus and answers nothing (as one that hangs), and a bus that accepts the connection and never
// greets. All four commands run at once, so the test waits out the limit once.
TEST_F(WaylandDesktopTest, NothingThatNeverAnswersHoldsACommandPastTheLimit) {
    ASSERT_NO_FATAL_FAILURE(start(PrivateWaylandSession::Portal::sharingFirstOutput));
    desktop_->pausePortal();
    testing::ScratchDirectory dir;
    const SilentBus bus((dir.path() / "bus").string());
    ASSERT_TRUE(bus.listening());
    const std::vector<std::string> silentBus{"WAYLAND_DISPLAY=wayland-0",
                                             "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    struct Run {
        const char* command;
        std::vector<std::string> environment;
        std::string reason;
    };
    const Run runs[] = {
        {"--check-screen-access", desktop_->environment(), "The desktop portal did not answer in time"},
        {"--request-screen-access", desktop_->environment(), "The desktop portal did not answer in time"},
        {"--check-screen-access", silentBus, "did not greet us"},
        {"--request-screen-access", silentBus, "did not greet us"},
    };
    std::vector<std::unique_ptr<testing::Subprocess>> commands;
    for (const Run& run : runs) {
        commands.push_back(
            std::make_unique<testing::Subprocess>(TAVRIN_BINARY, std::vector<std::string>{run.command},
                                                  testing::Subprocess::Options{run.environment}));
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(std::string(runs[i].command) + " waiting for: " + runs[i].reason);
        const auto status = commands[i]->finish(kHangLimit);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.code << " (hung?)";
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(commands[i]->out(), kNotGranted);
        EXPECT_NE(commands[i]->err().find(runs[i].reason), std::string::npos) << commands[i]->err();
        EXPECT_NE(commands[i]->err().find("5000 ms"), std::string::npos) << commands[i]->err();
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

}  // namespace
}  // namespace tavrin
