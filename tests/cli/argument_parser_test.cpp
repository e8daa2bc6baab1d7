/*
 * Pins down how command-line text becomes stored strings, then typed values, and how the help text
 * is laid out. The parse cases run the parser from makeParser() and compare both the error and the
 * stored strings. The conversion cases call convertValue() directly, because parsing keeps raw
 * strings and a bad number comes to light only when a typed query asks for it. Help layout and
 * short names use small parsers built in the test, so their expectations do not depend on the
 * options makeParser() declares.
 */
#include "cli/argument_parser.h"

#include <gtest/gtest.h>
#include <clocale>

#include <cmath>
#include <map>

#include "cli/tavrin_main.h"
#include "support/case_name.h"

namespace tavrin {
namespace {

using Values = std::map<std::string, std::vector<std::string>>;

struct ParseCase {
    std::vector<std::string> arguments;
    Values stored;                     // what parsedValues holds afterwards, defaults included on success
    // Help also ends parsing as a failure, so an empty string here still expects an error; only
    // nullopt expects success.
    std::optional<std::string> error;  // the description of the failure, "" for help
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, StoresValuesOrFailsAtTheFirstError) {
    auto parser = makeParser();
    const auto result = parser.parse(GetParam().arguments);
    if (GetParam().error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description(), *GetParam().error);
    } else {
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(result) << result.error().description();
    }
    // Compared after failures too: values stored before the error stay, but defaults are not
    // filled in. For "--mute 1" that leaves just mute.
    EXPECT_EQ(parser.parsedValues(), GetParam().stored);
}

// Has to match the defaults makeParser() declares, since each successful parse case expects them.
const Values kDefaults = {{"chunk-duration", {"0.2"}}, {"server-wait", {"10"}}, {"watch-interval", {"1000"}}};

Values withDefaults(Values values) {
    for (const auto& [k, v] : kDefaults) {
        // try_emplace leaves an existing key alone, so a case's own chunk-duration "1" is not
        // replaced by the default "0.2".
        values.try_emplace(k, v);
    }
    return values;
}

// An array option collects values up to the next argument with a leading dash, so "-5" right after
// it means a missing value. A single-value option takes the next argument whatever it looks like,
// even "--mute" or "-h". Repeating an option replaces its earlier values instead of adding to
// them. Errors quote the argument as typed, with its one or two dashes. Whichever comes first of
// "--bogus" and "--help" decides the outcome.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{{}, kDefaults, std::nullopt},
        ParseCase{{"--include-processes", "1", "2", "3", "--mute"},
                  withDefaults({{"include-processes", {"1", "2", "3"}}, {"mute", {"true"}}}),
                  std::nullopt},
        ParseCase{
            {"-mute", "-stereo"}, withDefaults({{"mute", {"true"}}, {"stereo", {"true"}}}), std::nullopt},
        ParseCase{{"--include-processes", "--mute"}, {}, "Missing value for option: --include-processes"},
        ParseCase{{"--include-processes", "-5"}, {}, "Missing value for option: --include-processes"},
        ParseCase{{"--sample-rate", "-5"}, withDefaults({{"sample-rate", {"-5"}}}), std::nullopt},
        ParseCase{{"--sample-rate", "--mute"}, withDefaults({{"sample-rate", {"--mute"}}}), std::nullopt},
        ParseCase{{"--sample-rate", "-h"}, withDefaults({{"sample-rate", {"-h"}}}), std::nullopt},
        ParseCase{{"--include-processes", "1", "--include-processes", "2"},
                  withDefaults({{"include-processes", {"2"}}}),
                  std::nullopt},
        ParseCase{{"--chunk-duration", "0.5", "--chunk-duration", "1"},
                  withDefaults({{"chunk-duration", {"1"}}}),
                  std::nullopt},
        ParseCase{{"--chunk-duration"}, {}, "Missing value for option: --chunk-duration"},
        ParseCase{{"-chunk-duration"}, {}, "Missing value for option: -chunk-duration"},
        ParseCase{{"foo"}, {}, "Unknown option: foo"}, ParseCase{{"-"}, {}, "Unknown option: -"},
        ParseCase{{"--"}, {}, "Unknown option: --"}, ParseCase{{"---mute"}, {}, "Unknown option: ---mute"},
        ParseCase{{"-help"}, {}, "Unknown option: -help"},
        ParseCase{{"--mute", "1"}, {{"mute", {"true"}}}, "Unknown option: 1"},
        ParseCase{{"--mute", "--bogus", "--help"}, {{"mute", {"true"}}}, "Unknown option: --bogus"},
        ParseCase{{"--mute", "--help", "--bogus"}, {{"mute", {"true"}}}, ""}, ParseCase{{"-h"}, {}, ""}),
    testing::CaseNameOf<&ParseCase::arguments>());

struct IntCase {
    const char* text;
    std::optional<std::int32_t> value;
};

class IntConversionTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntConversionTest, AcceptsOnlySignedDecimalIn32Bits) {
    // The null pointer carries no data; its type alone selects the conversion to a 32-bit integer.
    const auto result =
        convertValue(GetParam().text, "include-processes", static_cast<std::int32_t*>(nullptr));
    if (GetParam().value) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value(), *GetParam().value);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description(),
                  std::string("Invalid value '") + GetParam().text + "' for option: include-processes");
    }
}

// An empty value means the text is refused. The limits are tested on both sides: 2147483647 passes
// and 2147483648 does not. Leading zeros do not count as overflow, while spaces, a lone sign,
// hexadecimal and digit separators are refused.
INSTANTIATE_TEST_SUITE_P(Cases, IntConversionTest,
                         ::testing::Values(IntCase{"+7", 7}, IntCase{"-0", 0}, IntCase{"1234", 1234},
                                           IntCase{"2147483647", 2147483647},
                                           IntCase{"-2147483648", INT32_MIN},
                                           IntCase{"000000000000000000042", 42}, IntCase{"2147483648", {}},
                                           IntCase{"-2147483649", {}}, IntCase{"99999999999999999999", {}},
                                           IntCase{" 7", {}}, IntCase{"7 ", {}}, IntCase{"0x10", {}},
                                           IntCase{"1.0", {}}, IntCase{"", {}}, IntCase{"+", {}},
                                           IntCase{"-", {}}, IntCase{"1_000", {}}, IntCase{"+-1", {}}),
                         testing::CaseNameOf<&IntCase::text>());

struct DoubleCase {
    const char* text;
    std::optional<double> value;  // NaN stands for "accepted as NaN"
};

class DoubleConversionTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleConversionTest, ReadsWholeTextByCLocaleRules) {
    const auto result = convertValue(GetParam().text, "chunk-duration", static_cast<double*>(nullptr));
    if (!GetParam().value) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description(),
                  std::string("Invalid value '") + GetParam().text + "' for option: chunk-duration");
        return;
    }
    ASSERT_TRUE(result);
    // NaN is unequal even to itself, so the equality check below would fail for a correct result.
    if (std::isnan(*GetParam().value)) {
        EXPECT_TRUE(std::isnan(result.value()));
    } else {
        // Exact on purpose: the text must round to the same double as the literal in the case.
        EXPECT_EQ(result.value(), *GetParam().value);
    }
}

// Hexadecimal floats are accepted: "0x1p-3" is 1 times 2 to the power -3, or 0.125. A valid start
// is not enough, so "1e" and "0.5 " are refused, and so is leading white space, which strtod alone
// would skip.
INSTANTIATE_TEST_SUITE_P(Cases, DoubleConversionTest,
                         ::testing::Values(DoubleCase{"1e-1", 0.1}, DoubleCase{".5", 0.5},
                                           DoubleCase{"0.2", 0.2}, DoubleCase{"0x1p-3", 0.125},
                                           DoubleCase{"-1.5", -1.5}, DoubleCase{"inf", INFINITY},
                                           DoubleCase{"-Infinity", -INFINITY}, DoubleCase{"NaN", NAN},
                                           DoubleCase{"nan", NAN}, DoubleCase{" 0.5", {}},
                                           DoubleCase{"\t1", {}}, DoubleCase{"0.5 ", {}},
                                           DoubleCase{"0,5", {}}, DoubleCase{"", {}}, DoubleCase{"fast", {}},
                                           DoubleCase{"1e", {}}, DoubleCase{".", {}}),
                         testing::CaseNameOf<&DoubleCase::text>());

TEST(DoubleConversionLocaleTest, IgnoresTheUsersDecimalComma) {
    // A locale with a decimal comma must not change how "0.5" reads.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite or free the string it returned.
    const std::string saved = previous ? previous : "C";
    // The second locale is tried only if the first is not installed. A failed call changes
    // nothing, so the skip has nothing to restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    const auto result = convertValue("0.5", "chunk-duration", static_cast<double*>(nullptr));
    // The locale belongs to the whole process, so it is restored before the assertions: a failing
    // ASSERT_TRUE returns at once and would leave the comma locale to later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), 0.5);
}

TEST(TypedQueryTest, QueriesNameOptionsByTheirDeclaredName) {
    auto parser = makeParser();
    // Parsing succeeds although "x" and "abc" are not numbers; the typed queries below report
    // them, naming the option without dashes.
    ASSERT_TRUE(parser.parse({"--include-processes", "1", "x", "--sample-rate", "abc"}));
    EXPECT_EQ(parser.getArrayValue<std::int32_t>("include-processes").error().description(),
              "Invalid value 'x' for option: include-processes");
    EXPECT_EQ(parser.getOptionalValue<double>("sample-rate").error().description(),
              "Invalid value 'abc' for option: sample-rate");
    // An option with neither value nor default is an error for getValue(), but a successful empty
    // result for getOptionalValue(); an absent array option likewise gives an empty array.
    EXPECT_EQ(parser.getValue<std::string>("window-owner").error().description(),
              "Missing value for option: window-owner");
    EXPECT_FALSE(parser.getOptionalValue<std::string>("window-owner").value().has_value());
    EXPECT_TRUE(parser.getArrayValue<std::int32_t>("exclude-processes").value().empty());
    EXPECT_EQ(parser.getValue<std::int32_t>("watch-interval").value(), 1000);
    EXPECT_FALSE(parser.getFlag("mute"));
}

// The flag is declared first to show that options are still listed before flags. A default appears
// only where one was declared.
TEST(HelpTextTest, ListsOptionsThenFlagsWithFourSpaceGaps) {
    SimpleArgumentParser parser("prog", "Abstract", "");
    parser.addFlag("quiet", "q", "Be quiet");
    parser.addOption("level", "l", "Level", "3");
    parser.addArrayOption("ids", std::nullopt, "Some ids");
    EXPECT_EQ(parser.helpText(),
              "Abstract\n"
              "\n"
              "USAGE:\n"
              "    prog [OPTIONS]\n"
              "\n"
              "OPTIONS:\n"
              "    -l, --level    Level (default: 3)\n"
              "    --ids    Some ids\n"
              "\n"
              "FLAGS:\n"
              "    -q, --quiet    Be quiet\n"
              "\n"
              "    -h, --help    Show this help message\n");
    // With no options or flags, their headings disappear and only the help line remains. The third
    // argument becomes a paragraph above the usage, which the empty string in the first parser
    // leaves out.
    SimpleArgumentParser bare("prog", "Abstract", "Long\ntext");
    EXPECT_EQ(
        bare.helpText(),
        "Abstract\n\nLong\ntext\n\nUSAGE:\n    prog [OPTIONS]\n\n    -h, --help    Show this help message\n");
}

TEST(ShortNameTest, MatchesShortNamesAndStoresUnderTheLongName) {
    SimpleArgumentParser parser("prog", "Abstract", "");
    parser.addOption("level", "l", "Level");
    // A short name is also accepted after two dashes, and the value is still filed under "level".
    ASSERT_TRUE(parser.parse({"--l", "4"}));
    EXPECT_EQ(parser.parsedValues(), (Values{{"level", {"4"}}}));
}

}  // namespace
}  // namespace tavrin
