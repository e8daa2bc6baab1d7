/*
 * Pins the two TapMuteBehavior cases, their order, texts and platform values, and the parsing of
 * text back into a case. Parsing is exact: different letter case, a trailing space or a shortened
 * word gives no value.
 */
#include "core/tap_mute_behavior.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(TapMuteBehaviorTest, CasesCarryTheirTextPlatformValueAndHelp) {
    const auto all = TapMuteBehavior::allCases();
    // Fatal on a mismatch, because the lines below index elements 0 and 1.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], TapMuteBehavior::unmuted);
    EXPECT_EQ(all[1], TapMuteBehavior::muted);

    EXPECT_EQ(all[0].rawValue(), "unmuted");
    EXPECT_EQ(all[0].coreAudioValue(), 0);
    EXPECT_EQ(all[0].description(), "Don't mute processes (default)");
    EXPECT_EQ(all[1].rawValue(), "muted");
    EXPECT_EQ(all[1].coreAudioValue(), 1);
    EXPECT_EQ(all[1].description(), "Mute processes being tapped");

    const std::unordered_set<TapMuteBehavior> set{TapMuteBehavior::muted, TapMuteBehavior::muted,
                                                  TapMuteBehavior::unmuted};
    // Three entries with one duplicate leave two, which needs hashing and equality to agree.
    EXPECT_EQ(set.size(), 2u);
}

TEST(TapMuteBehaviorTest, ReadsOnlyTheExactText) {
    const std::vector<std::pair<std::string, std::optional<TapMuteBehavior>>> cases = {
        {"unmuted", TapMuteBehavior::unmuted},
        {"muted", TapMuteBehavior::muted},
        {"Muted", std::nullopt},
        {"UNMUTED", std::nullopt},
        {"", std::nullopt},
        {"muted ", std::nullopt},
        {"mute", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes in the message make a trailing space or an empty text visible.
        EXPECT_EQ(TapMuteBehavior::fromRawValue(text), expected) << "text: '" << text << "'";
    }
}

}  // namespace
}  // namespace tavrin
