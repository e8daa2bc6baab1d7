/*
 * Runs the silent check and the request for screen access against a scripted display, once with
 * access granted and once without. Both must print the same JSON line and return 0 or 1 to match
 * it. The two call counters tell the paths apart, since each may use its own display call once and
 * the other's not at all.
 */
#include "cli/screen_access_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/scripted_display_services.h"

namespace tavrin {
namespace {

struct AccessCase {
    bool granted;
    const char* line;
    int status;
};

class ScreenAccessCommandTest : public ::testing::TestWithParam<AccessCase> {
  protected:
    testing::ScriptedDisplayServices display;
    std::ostringstream out;
};

TEST_P(ScreenAccessCommandTest, CheckAsksSilentlyAndPrintsTheAnswerWithItsStatus) {
    display.accessGranted = GetParam().granted;
    EXPECT_EQ(ScreenAccessCommand::check(display, out), GetParam().status);
    EXPECT_EQ(out.str(), GetParam().line);
    EXPECT_EQ(display.preflightCalls, 1);
    EXPECT_EQ(display.requestCalls, 0);
}

TEST_P(ScreenAccessCommandTest, RequestMayPromptAndPrintsTheAnswerWithItsStatus) {
    display.accessGranted = GetParam().granted;
    EXPECT_EQ(ScreenAccessCommand::request(display, out), GetParam().status);
    EXPECT_EQ(out.str(), GetParam().line);
    EXPECT_EQ(display.preflightCalls, 0);
    EXPECT_EQ(display.requestCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, ScreenAccessCommandTest,
                         ::testing::Values(AccessCase{true, "{\"granted\":true}\n", 0},
                                           AccessCase{false, "{\"granted\":false}\n", 1}),
                         [](const auto& info) {
                             // Becomes part of the test's name, where gtest accepts letters,
                             // digits and underscores.
                             return std::string(info.param.granted ? "granted" : "not_granted");
                         });

}  // namespace
}  // namespace tavrin
