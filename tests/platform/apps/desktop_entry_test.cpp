/*
 * Feeds small desktop entry texts to the parser and checks what it reports: unescaped values, the
 * name for a locale, the program behind Exec, and whether the entry is a visible application. The
 * first two tests share one sample text; the others build a minimal entry around the lines of each
 * table row, so a failure names the row that caused it.
 */
#include "platform/apps/desktop_entry.h"

#include <gtest/gtest.h>

namespace tavrin::apps {
namespace {

const char* const kEntry =
    "# a comment\n"
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Music Player\n"
    "Name[de]=Musikspieler\n"
    "Name[de_CH]=Musigspieler\n"
    "Name[sr@latin]=Muzika\n"
    "Name[sr_RS@latin]=Muzika RS\n"
    "Name = ignored second Name\n"
    "Exec=env GDK_BACKEND=x11 \"/opt/My Player/bin/player\" --new-window %U\n"
    "Comment=line\\none\\sand\\ttab\\\\\n"
    "[Desktop Action New]\n"
    "Name=Other group\n"
    "Exec=other\n";

TEST(DesktopEntryTest, ReadsOnlyTheDesktopEntryGroup) {
    const auto entry = DesktopEntry::parse(kEntry);
    ASSERT_TRUE(entry.has_value());
    // The sample has three plain Name lines; the first one in the Desktop Entry group wins over
    // the later duplicate and over the one in the action group.
    EXPECT_EQ(entry->value("Name"), "Music Player");
    EXPECT_EQ(entry->value("Comment"), "line\none and\ttab\\");
    EXPECT_EQ(entry->value("Missing"), std::nullopt);
    EXPECT_TRUE(entry->isVisibleApplication());
    // Without a Desktop Entry group there is no entry at all, whereas a missing key only leaves
    // its own value empty.
    EXPECT_FALSE(DesktopEntry::parse("[Desktop Action X]\nName=x\n").has_value());
}

TEST(DesktopEntryTest, PicksTheNameForTheUsersLocale) {
    const auto entry = DesktopEntry::parse(kEntry);
    ASSERT_TRUE(entry.has_value());
    // The encoding is ignored, and a region without its own name falls back to the language:
    // sr_BA.UTF-8@latin has no exact match and takes Name[sr@latin], keeping the modifier. An
    // unlisted language or an empty locale gets the plain Name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"de_CH.UTF-8", "Musigspieler"}, {"de_DE.UTF-8", "Musikspieler"},
        {"de", "Musikspieler"},          {"sr_RS@latin", "Muzika RS"},
        {"sr_BA.UTF-8@latin", "Muzika"}, {"fr_FR.UTF-8", "Music Player"},
        {"C.UTF-8", "Music Player"},     {"", "Music Player"},
    };
    for (const auto& [locale, name] : cases) {
        EXPECT_EQ(entry->localizedName(locale), name) << locale;
    }
}

TEST(DesktopEntryTest, FindsTheProgramThatExecStarts) {
    // A leading env is skipped along with its assignments and options, including the argument of
    // -u, so "-u X A=1 player" yields player. When nothing follows env, there is no program.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Exec=vim %F", "vim"},
        {"Exec=env GDK_BACKEND=x11 \"/opt/My Player/bin/player\" --new-window %U",
         "/opt/My Player/bin/player"},
        {"Exec=/usr/bin/env -u X A=1 player", "player"},
        {"Exec=\"/opt/a \\\"quoted\\\" name\"", "/opt/a \"quoted\" name"},
        {"Exec=env", std::nullopt},
        {"Exec=", std::nullopt},
        {"Name=no exec", std::nullopt},
    };
    for (const auto& [line, program] : cases) {
        const auto entry = DesktopEntry::parse("[Desktop Entry]\n" + line + "\n");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->execProgram(), program) << line;
    }
}

TEST(DesktopEntryTest, HiddenAndNonApplicationEntriesAreNotVisible) {
    // Visibility needs Type=Application and neither NoDisplay nor Hidden set to true; the last row
    // shows that a missing Type is not taken as an application.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Type=Application\n", true},
        {"Type=Application\nNoDisplay=true\n", false},
        {"Type=Application\nHidden=true\n", false},
        {"Type=Application\nNoDisplay=false\n", true},
        {"Type=Link\n", false},
        {"", false},
    };
    for (const auto& [keys, visible] : cases) {
        const auto entry = DesktopEntry::parse("[Desktop Entry]\nName=x\n" + keys);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->isVisibleApplication(), visible) << keys;
    }
}

}  // namespace
}  // namespace tavrin::apps
