/*
 * Checks ordering by a comparator built from a named locale, and the decoding of UTF-8 into code
 * points. Each comparator test checks the optional from namedLocale before dereferencing it: a
 * missing C.UTF-8 fails the test, while a missing de_DE.UTF-8 only skips it. Non-ASCII input is
 * spelled as byte escapes, so it does not depend on the source file's encoding.
 */
#include "util/localized_compare.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(LocalizedCompareTest, IgnoresCaseOfEveryLetter) {
    const auto locale = LocalizedComparator::namedLocale("C.UTF-8");
    ASSERT_TRUE(locale.has_value());
    const LocalizedComparator comparator(*locale);
    EXPECT_EQ(comparator.compare("alpha", "Beta"), std::weak_ordering::less);
    EXPECT_EQ(comparator.compare("Beta", "alpha"), std::weak_ordering::greater);
    EXPECT_EQ(comparator.compare("ALPHA", "alpha"), std::weak_ordering::equivalent);
    EXPECT_EQ(comparator.compare("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"),
              std::weak_ordering::equivalent);  // ÉTÉ, été
    EXPECT_EQ(comparator.compare("", "a"), std::weak_ordering::less);
}

TEST(LocalizedCompareTest, OrdersAccentedLettersTheWayTheLocaleDoes) {
    const auto german = LocalizedComparator::namedLocale("de_DE.UTF-8");
    if (!german) {
        GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
    }
    const LocalizedComparator comparator(*german);
    // By code point "Émile" would come after "zeta"; in German it comes before.
    EXPECT_EQ(comparator.compare("\xC3\x89mile", "zeta"), std::weak_ordering::less);
    EXPECT_EQ(comparator.compare("\xC3\xA4pfel", "Birne"), std::weak_ordering::less);  // äpfel
}

TEST(LocalizedCompareTest, ComparesInvalidUtf8WithoutFailing) {
    const auto locale = LocalizedComparator::namedLocale("C.UTF-8");
    ASSERT_TRUE(locale.has_value());
    const LocalizedComparator comparator(*locale);
    // The bytes differ, but neither can occur in UTF-8, so the strings must tie, as they do once
    // both bytes become U+FFFD.
    EXPECT_EQ(comparator.compare("a\xFF", "a\xFE"), std::weak_ordering::equivalent);
    EXPECT_EQ(comparator.compare("\xFF", "a"), std::weak_ordering::greater);
}

TEST(LocalizedCompareTest, DecodesUtf8AndReplacesEachInvalidByte) {
    // One character of each encoded length, from one byte to four.
    EXPECT_EQ(decodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"),
              (std::u32string{U'a', U'\u00E9', U'\u20AC', U'\U0001F3B5'}));
    EXPECT_EQ(decodeUtf8("\xC3"), U"\uFFFD");                                // cut short
    // C0 AF would carry the bits of 0x2F, a slash. It gives two replacements because they are
    // counted per byte, not per sequence.
    EXPECT_EQ(decodeUtf8("\xC0\xAF"), U"\uFFFD\uFFFD");                      // overlong
    EXPECT_EQ(decodeUtf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");            // surrogate
    // These bytes would carry 0x110000, one past the last code point.
    EXPECT_EQ(decodeUtf8("\xF4\x90\x80\x80"), U"\uFFFD\uFFFD\uFFFD\uFFFD");  // beyond U+10FFFF
}

}  // namespace
}  // namespace tavrin
