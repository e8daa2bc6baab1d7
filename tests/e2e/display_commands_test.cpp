// The screen-access and window-owner commands of the real binary against a private X server, a
// display where no server listens, and one whose server never answers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/private_x_server.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::PrivateXServer;
using testing::RunResult;
using testing::Subprocess;

// On an X11 session: whatever session the tests run in, no Wayland display is named.
// The environment of an X11 session whose display is `displayEnvironment` ("DISPLAY=...").
Subprocess::Options x11Session(const std::string& displayEnvironment) {
    return {{displayEnvironment, "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11"}};
}

RunResult runTavrin(const std::string& displayEnvironment, const std::vector<std::string>& arguments) {
    return testing::runProgram(TAVRIN_BINARY, arguments, 30s, x11Session(displayEnvironment));
}

// A negative answer is still an answer: it prints its line and exits with 1, where a positive one
// exits with 0. If the process did not exit by itself, status.code is the signal's number.
void expectAnswer(const RunResult& result, const std::string& line, int status) {
    EXPECT_TRUE(result.status.exited) << "ended by signal " << result.status.code;
    EXPECT_EQ(result.status.code, status);
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.err, "");
}

std::string ownerLine(pid_t pid) {
    return "{\"ownerPid\":" + std::to_string(pid) + "}\n";
}
const std::string kNoOwner = "{\"ownerPid\":null}\n";

// A process with a real window (and a pixmap) on an X server, for as long as the object lives.
class WindowClient {
  public:
    WindowClient(const PrivateXServer& server, std::vector<std::string> arguments)
        : process_(TAVRIN_X11_WINDOW_HELPER, arguments, {{server.environment()}}) {
        // Waits for the whole line, since parsing a half-received one could yield a shortened ID.
        // If the helper prints nothing, both IDs stay 0.
        process_.pumpUntil([&] { return process_.out().find('\n') != std::string::npos; }, 20s);
        std::sscanf(process_.out().c_str(), "%u %u", &window_, &pixmap_);
    }

    // X never gives a window the ID 0, so 0 can stand for a helper that did not start.
    bool ready() const { return window_ != 0; }
    std::string failure() const { return "the window helper did not start: " + process_.err(); }
    pid_t pid() const { return process_.pid(); }
    std::uint32_t window() const { return window_; }
    std::uint32_t pixmap() const { return pixmap_; }

  private:
    Subprocess process_;
    std::uint32_t window_ = 0;
    std::uint32_t pixmap_ = 0;
};

class XServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.failure(); }

    // The framework builds a new fixture object for each test, so each has its own server and no
    // windows from another.
    PrivateXServer server_;
};

TEST_F(XServerTest, ScreenAccessIsGrantedWhileTheServerIsReachable) {
    expectAnswer(runTavrin(server_.environment(), {"--check-screen-access"}), "{\"granted\":true}\n", 0);
    expectAnswer(runTavrin(server_.environment(), {"--request-screen-access"}), "{\"granted\":true}\n", 0);
}

TEST_F(XServerTest, WindowOwnerIsTheProcessThatOpenedTheWindow) {
    WindowClient client(server_, {});
    ASSERT_TRUE(client.ready()) << client.failure();
    expectAnswer(runTavrin(server_.environment(), {"--window-owner", std::to_string(client.window())}),
                 ownerLine(client.pid()), 0);
    // A leading plus sign is accepted and names the same window.
    expectAnswer(runTavrin(server_.environment(), {"--window-owner", "+" + std::to_string(client.window())}),
                 ownerLine(client.pid()), 0);
}

TEST_F(XServerTest, WindowOwnerIsTheServersRecordWhenTheWindowClaimsAnotherPid) {
    // PID 1 differs from the helper's own, so an answer taken from the window's property would
    // show.
    WindowClient client(server_, {"--net-wm-pid", "1"});
    ASSERT_TRUE(client.ready()) << client.failure();
    expectAnswer(runTavrin(server_.environment(), {"--window-owner", std::to_string(client.window())}),
                 ownerLine(client.pid()), 0);
}

TEST_F(XServerTest, NumbersThatNameNoWindowHaveNoOwner) {
    // The claim of PID 1 makes a second wrong answer visible: neither the client's PID nor the
    // claimed one may be reported.
    WindowClient client(server_, {"--net-wm-pid", "1"});
    ASSERT_TRUE(client.ready()) << client.failure();
    // An unused ID from the client's own range, and a resource that is not a window, still belong to
    // a live client: the answer must not be that client.
    for (const std::uint32_t id : {0u, client.window() + 1000u, client.pixmap(), 4294967295u}) {
        SCOPED_TRACE(id);
        expectAnswer(runTavrin(server_.environment(), {"--window-owner", std::to_string(id)}), kNoOwner, 1);
    }
}

TEST_F(XServerTest, ABadWindowArgumentIsNotLookedUp) {
    // Each of these could pass for a number under lenient parsing: 4294967296 is 2^32 and would
    // wrap to 0 in 32 bits, -1 would become 4294967295, and 1x would be read as 1.
    for (const std::string argument : {"-1", "4294967296", " 1", "1x", ""}) {
        SCOPED_TRACE(argument);
        expectAnswer(runTavrin(server_.environment(), {"--window-owner", argument}), kNoOwner, 1);
    }
}

// On a Wayland session the X server is XWayland: its windows still have owners, but screen access is
// the desktop portal's (here there is no session bus to find one on), whatever the X server says.
TEST_F(XServerTest, OnAWaylandSessionXWaylandWindowsHaveOwnersButScreenAccessIsThePortals) {
    WindowClient client(server_, {});
    ASSERT_TRUE(client.ready()) << client.failure();
    const std::vector<std::string> wayland{server_.environment(), "WAYLAND_DISPLAY=wayland-0",
                                           "XDG_SESSION_TYPE=wayland",
                                           "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=/nonexistent"};
    const auto owner = testing::runProgram(TAVRIN_BINARY, {"--window-owner", std::to_string(client.window())},
                                           30s, {wayland});
    expectAnswer(owner, ownerLine(client.pid()), 0);
    for (const char* command : {"--check-screen-access", "--request-screen-access"}) {
        SCOPED_TRACE(command);
        const auto access = testing::runProgram(TAVRIN_BINARY, {command}, 30s, {wayland});
        EXPECT_EQ(access.status.code, 1);
        EXPECT_EQ(access.out, "{\"granted\":false}\n");
        EXPECT_NE(access.err.find("No session bus"), std::string::npos) << access.err;
    }
}

// An X server without the X-Resource extension: only the window's own claim is left.
class XServerWithoutResourceExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.failure(); }

    PrivateXServer server_{{"-extension", "X-Resource"}};
};

TEST_F(XServerWithoutResourceExtensionTest, WindowOwnerIsThePidTheWindowClaims) {
    // The helper's real PID is not what is expected here: without the extension the claimed number
    // is reported as it stands.
    WindowClient client(server_, {"--net-wm-pid", "31337"});
    ASSERT_TRUE(client.ready()) << client.failure();
    expectAnswer(runTavrin(server_.environment(), {"--window-owner", std::to_string(client.window())}),
                 ownerLine(31337), 0);
}

TEST_F(XServerWithoutResourceExtensionTest, AWindowThatClaimsNoPidHasNoOwner) {
    WindowClient client(server_, {});
    ASSERT_TRUE(client.ready()) << client.failure();
    expectAnswer(runTavrin(server_.environment(), {"--window-owner", std::to_string(client.window())}),
                 kNoOwner, 1);
}

// A display number that no X server has, held for the test by binding its abstract socket name
// (where clients look first on Linux). Not listening, connections are refused; listening, they are
// accepted and never answered, like a hung server.
class UnservedDisplay {
  public:
    explicit UnservedDisplay(bool listening) {
        // Takes the first free number from 300 to 999. If none can be had, display_ stays empty
        // and ready() is false.
        for (int number = 300; number < 1000 && display_.empty(); ++number) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            struct stat info {};
            // A socket or lock file means that a server may be using the number. The bind below
            // would not notice, because abstract names are separate from paths in the file system.
            if (::stat(path.c_str(), &info) == 0 || ::stat(lock.c_str(), &info) == 0) {
                continue;
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying from the second byte leaves the first one zero, which is what marks the name
            // as abstract.
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            // An abstract name has no terminator; its length is part of the address. For X300 that
            // is 2 bytes of family, the zero byte and 19 characters, 22 in all. Passing the full
            // structure size would bind a different name, padded with zeros, that clients do not
            // look for.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            // The bind fails if another process holds the name, and the next number is tried.
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
                (listening && ::listen(fd, 16) != 0)) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
            display_ = ":" + std::to_string(number);
        }
    }
    ~UnservedDisplay() {
        // Closing the socket also frees its abstract name, so there is no file to remove.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UnservedDisplay(const UnservedDisplay&) = delete;
    UnservedDisplay& operator=(const UnservedDisplay&) = delete;

    bool ready() const { return fd_ >= 0; }
    std::string environment() const { return "DISPLAY=" + display_; }

  private:
    int fd_ = -1;
    std::string display_;
};

// The three commands run at once: against a server that never answers, each waits out its limit.
void expectNoServerAnswers(const std::string& displayEnvironment) {
    const std::pair<std::vector<std::string>, std::string> asked[] = {
        {{"--check-screen-access"}, "{\"granted\":false}\n"},
        {{"--request-screen-access"}, "{\"granted\":false}\n"},
        {{"--window-owner", "1"}, kNoOwner},
    };
    std::vector<std::unique_ptr<Subprocess>> commands;
    for (const auto& [arguments, answer] : asked) {
        commands.push_back(
            std::make_unique<Subprocess>(TAVRIN_BINARY, arguments, x11Session(displayEnvironment)));
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(asked[i].first.front());
        const testing::ExitStatus status = commands[i]->finish(30s);
        expectAnswer(RunResult{status, commands[i]->out(), commands[i]->err()}, asked[i].second, 1);
    }
}

TEST(NoXServerTest, AccessIsNotGrantedAndNoWindowHasAnOwner) {
    UnservedDisplay display(false);
    ASSERT_TRUE(display.ready());
    SCOPED_TRACE(display.environment());
    expectNoServerAnswers(display.environment());
}

TEST(NoXServerTest, AnEmptyDisplayNamesNoServer) {
    // Setting DISPLAY to empty, rather than leaving it alone, keeps the binary from using the
    // display of the desktop that runs the tests.
    expectNoServerAnswers("DISPLAY=");
}

TEST(NoXServerTest, AServerThatNeverAnswersCountsAsUnreachable) {
    // The kernel completes connections into the listen queue although nothing accepts them, so the
    // binary has to give up waiting for a reply by itself, within the 30 s that runTavrin allows.
    UnservedDisplay display(true);
    ASSERT_TRUE(display.ready());
    SCOPED_TRACE(display.environment());
    expectNoServerAnswers(display.environment());
}

}  // namespace
}  // namespace tavrin
