#pragma once

// The installed applications that users see: every visible desktop entry under the XDG data
// directories, by desktop file ID, by file, and by the program it starts. Built on first use
// and built again when an applications folder changes.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/apps/desktop_entry.h"

namespace tavrin::apps {

struct IndexedEntry {
    std::string id;    // the desktop file ID without ".desktop" ("org.gnome.Totem")
    std::string path;  // the .desktop file
    DesktopEntry entry;
};

class DesktopEntryIndex {
  public:
    // `dataDirs` in precedence order (the user's own first); `searchPath` resolves programs
    // named without a folder. Folders are looked at again for changes at most every
    // `recheckInterval`.
    DesktopEntryIndex(std::vector<std::string> dataDirs, std::vector<std::string> searchPath,
                      std::chrono::milliseconds recheckInterval = std::chrono::seconds(1));

    // XDG_DATA_HOME (default ~/.local/share), then XDG_DATA_DIRS (default /usr/local/share:/usr/share).
    static std::vector<std::string> dataDirsFromEnvironment();
    // The folders of PATH.
    static std::vector<std::string> searchPathFromEnvironment();

    // Visible, installed entries only; null when there is none.
    const IndexedEntry* byId(std::string_view id);
    const IndexedEntry* byPath(std::string_view path);
    // By the canonical path of the program that TryExec or Exec names.
    const IndexedEntry* byProgram(std::string_view canonicalPath);
    // By the file name alone of that program: a weaker match for wrappers that exec the real binary.
    const IndexedEntry* byProgramName(std::string_view fileName);

    std::size_t size();

    // Builds the index again when a folder changed (looked at most every recheck interval). Every
    // look-up does this first.
    void refresh() { refreshIfChanged(); }
    // Counts the rebuilds: entries handed out before a rebuild are gone after it.
    std::uint64_t generation() const { return generation_; }

  private:
    void refreshIfChanged();
    void rebuild();
    std::map<std::string, std::optional<long long>> folderStamps() const;
    std::optional<std::string> resolveProgram(const std::string& program) const;

    std::vector<std::string> dataDirs_;
    std::vector<std::string> searchPath_;
    std::chrono::milliseconds recheckInterval_;
    std::optional<std::chrono::steady_clock::time_point> lastCheck_;
    std::map<std::string, std::optional<long long>> stamps_;

    std::uint64_t generation_ = 0;
    std::vector<IndexedEntry> entries_;
    std::map<std::string, std::size_t, std::less<>> byId_;
    std::map<std::string, std::size_t, std::less<>> byPath_;
    std::map<std::string, std::size_t, std::less<>> byProgram_;
    std::map<std::string, std::size_t, std::less<>> byProgramName_;
};

// True for programs that start other programs (shells, interpreters, env, launchers): an entry
// whose Exec names one of these cannot be told apart from any other use of it.
bool isGenericLauncher(std::string_view fileName);

}  // namespace tavrin::apps
