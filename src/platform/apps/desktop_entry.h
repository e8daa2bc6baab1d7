#pragma once

// One desktop entry file (the .desktop files of installed applications): the keys of its
// [Desktop Entry] group that tell whether users see it, what it is called in their language and
// which program it starts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::apps {

class DesktopEntry {
  public:
    // Reads the text of a desktop file; none when it has no [Desktop Entry] group.
    static std::optional<DesktopEntry> parse(std::string_view text);

    // A value with its escapes (\s \n \t \r \\) resolved; none when the key is absent.
    std::optional<std::string> value(const std::string& key) const;
    bool flag(const std::string& key) const { return value(key) == "true"; }

    // An application that menus and launchers show: Type=Application, neither NoDisplay nor Hidden.
    bool isVisibleApplication() const;

    // Name for a locale such as "de_CH.UTF-8@euro" (ll_CC@mod, ll_CC, ll@mod, ll, then Name).
    std::optional<std::string> localizedName(std::string_view locale) const;

    // The program that Exec starts (its first word, after any "env NAME=value" prefix).
    std::optional<std::string> execProgram() const;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

// The words of an Exec value with its quoting rules applied.
std::vector<std::string> splitExec(std::string_view exec);

}  // namespace tavrin::apps
