/*
 * Runs WindowOwnerCommand::run against a scripted display and checks what it leaves behind: the
 * JSON line it prints, the status it returns and, where the argument is under test, the window
 * numbers it asked about. The first suite varies the argument text; the second keeps window 77 and
 * varies the owners recorded for it. In both, a printed PID goes with status 0 and a printed null
 * with status 1.
 */
#include "cli/window_owner_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "support/case_name.h"
#include "support/scripted_display_services.h"

namespace tavrin {
namespace {

// The expected line in the test below spells this number out, so the two must change together.
constexpr std::int64_t kOwner = 4242;

struct ArgumentCase {
    std::string argument;
    std::optional<std::uint32_t> windowId;  // none: the argument is refused
};

class WindowArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// Every window has the same owner, so the answer shows whether and which number was looked up.
TEST_P(WindowArgumentTest, IsReadAsAnUnsigned32BitDecimalNumberOrRefused) {
    testing::ScriptedDisplayServices display;
    if (GetParam().windowId) {
        display.ownerPids[*GetParam().windowId] = {kOwner};
    }
    std::ostringstream out;
    const std::int32_t status = WindowOwnerCommand::run(GetParam().argument, display, out);
    if (GetParam().windowId) {
        // Comparing the whole list also catches a second lookup of the same window.
        EXPECT_EQ(display.askedWindows, std::vector<std::uint32_t>{*GetParam().windowId});
        EXPECT_EQ(out.str(), "{\"ownerPid\":4242}\n");
        EXPECT_EQ(status, 0);
    } else {
        // A refused argument must not reach the display at all: 4294967296 cut to 32 bits would be
        // 0, and the lookup of window 0 would show here.
        EXPECT_TRUE(display.askedWindows.empty());
        EXPECT_EQ(out.str(), "{\"ownerPid\":null}\n");
        EXPECT_EQ(status, 1);
    }
}

// The largest number accepted is 4294967295, however many zeros lead it. 18446744073709551658 is
// 2^64 + 42, which would pass for 42 if the sum wrapped at 64 bits, and -4294967295 would wrap to
// 1 at 32 bits. The last row gives its length, 3, so that the NUL stays part of the argument;
// built from the literal alone, the string would be a plain 42.
INSTANTIATE_TEST_SUITE_P(
    Arguments, WindowArgumentTest,
    ::testing::Values(
        ArgumentCase{"42", 42u}, ArgumentCase{"+42", 42u}, ArgumentCase{"0", 0u}, ArgumentCase{"-0", 0u},
        ArgumentCase{"+0", 0u}, ArgumentCase{"007", 7u}, ArgumentCase{"4294967295", 4294967295u},
        ArgumentCase{"0000000000004294967295", 4294967295u}, ArgumentCase{"4294967296", std::nullopt},
        ArgumentCase{"18446744073709551658", std::nullopt}, ArgumentCase{"-1", std::nullopt},
        ArgumentCase{"-4294967295", std::nullopt}, ArgumentCase{"", std::nullopt},
        ArgumentCase{"+", std::nullopt}, ArgumentCase{"-", std::nullopt}, ArgumentCase{" 42", std::nullopt},
        ArgumentCase{"42 ", std::nullopt}, ArgumentCase{"4a2", std::nullopt},
        ArgumentCase{"+-42", std::nullopt}, ArgumentCase{"++42", std::nullopt},
        ArgumentCase{"0x2a", std::nullopt}, ArgumentCase{"42.0", std::nullopt},
        ArgumentCase{"\xd9\xa4\xd9\xa2", std::nullopt},  // Arabic-Indic digits
        ArgumentCase{std::string("42\0", 3), std::nullopt}),
    testing::CaseNameOf<&ArgumentCase::argument>());

struct OwnerCase {
    // Wider than 32 bits, so that a row can hold 2147483648, one past the largest owner that is
    // printed.
    std::vector<std::int64_t> recorded;
    const char* line;
    std::int32_t status;
};

class WindowOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(WindowOwnerTest, PrintsTheFirstRecordedOwnerThatIsAProcessId) {
    testing::ScriptedDisplayServices display;
    display.ownerPids[77] = GetParam().recorded;
    std::ostringstream out;
    EXPECT_EQ(WindowOwnerCommand::run("77", display, out), GetParam().status);
    EXPECT_EQ(out.str(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Owners, WindowOwnerTest,
                         ::testing::Values(OwnerCase{{1234}, "{\"ownerPid\":1234}\n", 0},
                                           OwnerCase{{1234, 999}, "{\"ownerPid\":1234}\n", 0},
                                           OwnerCase{{2147483647}, "{\"ownerPid\":2147483647}\n", 0},
                                           // Records that are no process ID are passed over for the next one.
                                           OwnerCase{{0, 55}, "{\"ownerPid\":55}\n", 0},
                                           OwnerCase{{-3, 55}, "{\"ownerPid\":55}\n", 0},
                                           OwnerCase{{2147483648, 55}, "{\"ownerPid\":55}\n", 0},
                                           OwnerCase{{4294967295}, "{\"ownerPid\":null}\n", 1},
                                           OwnerCase{{0}, "{\"ownerPid\":null}\n", 1},
                                           // No window with that number, or no display to ask.
                                           OwnerCase{{}, "{\"ownerPid\":null}\n", 1}),
                         [](const auto& info) {
                             // The name is built from the whole list, since {1234} and {1234, 999}
                             // need different names: googletest wants them unique within a suite.
                             std::vector<std::string> recorded;
                             for (const std::int64_t value : info.param.recorded) {
                                 recorded.push_back(std::to_string(value));
                             }
                             return testing::caseName(recorded);
                         });

}  // namespace
}  // namespace tavrin
