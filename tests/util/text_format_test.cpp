/*
 * Pins down the exact text that numbers and lists of numbers are written as. Doubles are compared
 * with a table of expected texts, and extreme ones are parsed back and compared by value.
 */
#include "util/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/case_name.h"

namespace tavrin {
namespace {

struct DoubleCase {
    double value;
    const char* text;
};

class FormatDoubleTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(FormatDoubleTest, WritesShortestTextThatReadsBack) {
    EXPECT_EQ(formatDouble(GetParam().value), GetParam().text);
}

// Whole numbers keep a ".0", as in "48000.0", and 0.1 + 0.2 needs all 17 digits because "0.3"
// would read back as a different double.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatDoubleTest,
    ::testing::Values(DoubleCase{0.2, "0.2"}, DoubleCase{2.0, "2.0"}, DoubleCase{48000.0, "48000.0"},
                      DoubleCase{0.0, "0.0"}, DoubleCase{-1.5, "-1.5"}, DoubleCase{5.01, "5.01"},
                      DoubleCase{10.0, "10.0"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                      DoubleCase{-std::numeric_limits<double>::quiet_NaN(), "nan"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"}),
    [](const auto& info) {
        // Both NaNs are written "nan".
        const bool negativeNan = std::isnan(info.param.value) && std::signbit(info.param.value);
        // Test names within a suite must be unique, so the negative NaN needs a name of its own.
        return negativeNan ? std::string("minus_nan") : testing::caseName(info.param.text);
    });

// Among these are the smallest subnormal and the largest finite double. The last literal lies
// beyond 2^53 and is stored as 123456789012345680.
TEST(FormatDoubleTest, ExtremeValuesReadBackExactly) {
    for (const double value : {1e300, 5e-324, 1.7976931348623157e308, 123456789012345678.0}) {
        const std::string text = formatDouble(value);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

// An empty list still gets its brackets; joinNumbers writes none.
TEST(FormatListTest, JoinsWithCommaAndSpace) {
    EXPECT_EQ(formatList(std::vector<std::int32_t>{}), "[]");
    EXPECT_EQ(formatList(std::vector<std::int32_t>{1234, -5678}), "[1234, -5678]");
    EXPECT_EQ(joinNumbers(std::vector<std::int32_t>{1234, 999999}), "1234, 999999");
}

}  // namespace
}  // namespace tavrin
