/*
 * Checks how a Wayland session is recognised and what the screen-access check and request report
 * when the desktop portal decides. The fixture builds the Wayland services over a scripted portal
 * and a scripted XWayland, and the tests pass them to the real ScreenAccessCommand. A test first
 * sets the scripted answer, then runs the command, then compares the exit value, the JSON text,
 * the log and the calls the doubles counted. One table of portal errors drives both the check and
 * the request, so the two must explain a given failure in the same words.
 */
#include "core/wayland_display_services.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/screen_access_command.h"
#include "support/recording_logger.h"
#include "support/scripted_display_services.h"
#include "support/scripted_screen_cast_portal.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Either variable is enough by itself: a session type of tty with a WAYLAND_DISPLAY path still
// counts as Wayland, while DISPLAY alone does not.
TEST(WaylandSessionTest, IsTheWaylandDisplayOrTheSessionType) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool wayland;
    };
    const Case cases[] = {
        {{}, false},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"WAYLAND_DISPLAY", ""}}, false},
        {{{"XDG_SESSION_TYPE", "wayland"}}, true},
        {{{"XDG_SESSION_TYPE", "x11"}}, false},
        {{{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "/run/user/1000/wayland-1"}}, true},
        // XWayland's DISPLAY beside a Wayland session does not make it an X11 session.
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, true},
        {{{"DISPLAY", ":0"}}, false},
    };
    for (const Case& c : cases) {
        // The lookup reads the row's map instead of the process environment, so the result does
        // not depend on the desktop the tests run on. A missing name gives nullopt, which keeps
        // unset distinct from set but empty.
        const bool wayland = isWaylandSession([&](const char* name) -> std::optional<std::string> {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(wayland, c.wayland) << ::testing::PrintToString(c.environment);
    }
}

class WaylandDisplayServicesTest : public ::testing::Test {
  protected:
    // The one info line the command logged: its message, and its context.
    testing::LoggedLine onlyInfoLine() {
        const auto lines = logs->lines();
        // An ASSERT cannot be used in a function that returns a value, so a wrong count is
        // recorded here and the next line must cope with an empty log itself.
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? testing::LoggedLine{} : lines.front();
    }

    testing::LoggerCapture logs;
    testing::ScriptedScreenCastPortal portal;
    testing::ScriptedDisplayServices xwayland;
    // Members are constructed in declaration order, so the portal and XWayland doubles must stay
    // declared above this one, which is built from them.
    WaylandDisplayServices wayland{portal, xwayland};
    std::ostringstream out;
};

TEST_F(WaylandDisplayServicesTest, CheckIsNeverGrantedWhenThePortalWillAskAtCapture) {
    // The two numbers differ so that a swap would show: 5 must come back as screenCastVersion and
    // 3 as sourceTypes.
    portal.support = ScreenCastSupport{5, 3};
    xwayland.accessGranted = true;  // an X server is reachable through XWayland; it must not count
    EXPECT_EQ(ScreenAccessCommand::check(wayland, out), 1);
    EXPECT_EQ(out.str(), "{\"granted\":false}\n");
    EXPECT_EQ(portal.supportCalls, 1);
    EXPECT_EQ(portal.requestCalls, 0);  // the check never shows the portal's dialog
    EXPECT_EQ(xwayland.preflightCalls + xwayland.requestCalls, 0);
    const auto line = onlyInfoLine();
    EXPECT_EQ(line.type, MessageType::info);
    EXPECT_EQ(line.message,
              "On Wayland the desktop portal asks the user at each screen capture; nothing is granted ahead "
              "of one");
    EXPECT_EQ(line.value("screenCastVersion"), "5");
    EXPECT_EQ(line.value("sourceTypes"), "3");
}

struct FailureCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there.
    const char* name;
    Error::Code code;
    const char* message;
    const char* key;    // a context key the line must carry
    const char* value;  // and its value
};

// The noLibrary row expects a package to install in the context; the other rows expect the error's
// own text.
const FailureCase kFailures[] = {
    {"noLibrary", Error::Code::noLibrary,
     "Cannot load the D-Bus library, so the desktop portal cannot be asked", "package", "libdbus-1-3"},
    {"noBus", Error::Code::noServer,
     "No session bus: screen capture on Wayland needs the desktop portal on it", "error", "detail"},
    {"noPortal", Error::Code::noService,
     "No desktop portal on the session bus: no screen capture is possible", "error", "detail"},
    {"noScreenCast", Error::Code::unsupported,
     "The desktop portal has no working ScreenCast interface: no screen capture is possible", "error",
     "detail"},
    {"noAnswer", Error::Code::noAnswer, "The desktop portal did not answer in time", "error", "detail"},
    {"refused", Error::Code::refused, "The desktop portal refused the screen capture", "error", "detail"},
};

class WaylandPortalFailureTest : public WaylandDisplayServicesTest,
                                 public ::testing::WithParamInterface<FailureCase> {
  protected:
    // This text must equal the value in the rows whose key is "error", or those cases fail.
    Error error() const { return Error{GetParam().code, "detail"}; }
};

TEST_P(WaylandPortalFailureTest, CheckIsNotGrantedAndSaysWhy) {
    // The check takes its answer from support, the request test below from request; each scripts
    // only the one its command uses.
    portal.support = unexpected(error());
    EXPECT_EQ(ScreenAccessCommand::check(wayland, out), 1);
    EXPECT_EQ(out.str(), "{\"granted\":false}\n");
    const auto line = onlyInfoLine();
    EXPECT_EQ(line.type, MessageType::info);
    EXPECT_EQ(line.message, GetParam().message);
    EXPECT_EQ(line.value(GetParam().key), GetParam().value);
}

TEST_P(WaylandPortalFailureTest, RequestIsNotGrantedAndSaysWhy) {
    portal.request = unexpected(error());
    EXPECT_EQ(ScreenAccessCommand::request(wayland, out), 1);
    EXPECT_EQ(out.str(), "{\"granted\":false}\n");
    // Exactly one call: the portal was really asked, and a failure is not retried.
    EXPECT_EQ(portal.requestCalls, 1);
    const auto line = onlyInfoLine();
    EXPECT_EQ(line.message, GetParam().message);
    EXPECT_EQ(line.value(GetParam().key), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Failures, WaylandPortalFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandDisplayServicesTest, RequestIsGrantedWhenTheUserChoseASource) {
    portal.request = true;
    EXPECT_EQ(ScreenAccessCommand::request(wayland, out), 0);
    EXPECT_EQ(out.str(), "{\"granted\":true}\n");
    EXPECT_EQ(portal.requestCalls, 1);
    // Success is silent; only a refusal or failure has a line to explain it.
    EXPECT_TRUE(logs->lines().empty());
}

TEST_F(WaylandDisplayServicesTest, ACancelledRequestIsNotGranted) {
    // A cancel is a false value, not an Error, so it is tested apart from the failure table and
    // has its own message.
    portal.request = false;
    EXPECT_EQ(ScreenAccessCommand::request(wayland, out), 1);
    EXPECT_EQ(out.str(), "{\"granted\":false}\n");
    EXPECT_EQ(onlyInfoLine().message, "The user cancelled the desktop portal's screen-capture request");
}

TEST_F(WaylandDisplayServicesTest, WindowOwnersAreAskedOfXWayland) {
    xwayland.ownerPids[0x400001] = {1234, 99};
    // Vector equality also checks the order, so 1234 must come before 99, as XWayland gave them.
    EXPECT_EQ(wayland.windowOwnerPids(0x400001), (std::vector<std::int64_t>{1234, 99}));
    EXPECT_EQ(xwayland.askedWindows, std::vector<std::uint32_t>{0x400001});
    EXPECT_EQ(portal.supportCalls + portal.requestCalls, 0);
}

}  // namespace
}  // namespace tavrin
