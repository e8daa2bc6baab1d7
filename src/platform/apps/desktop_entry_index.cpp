/*
 * Scans the data directories for desktop entries and answers look-ups by ID, file, program path
 * and program name. A look-up first runs refreshIfChanged, which compares folder modification
 * times with those of the last build, at most once per interval, and calls rebuild on a
 * difference. Rebuild fills one vector of entries; the four maps hold positions in it, so they
 * must be cleared and filled together. Returned pointers lead into that vector and dangle after a
 * rebuild, which a later look-up may trigger. Nothing here locks, so calls must not overlap.
 */
#include "platform/apps/desktop_entry_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "platform/apps/proc_reader.h"

namespace tavrin::apps {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDesktopFileLimit = 256 * 1024;
// The applications folder itself is depth 0, so files up to four folders below it are found and
// deeper ones are not.
constexpr int kMaxFolderDepth = 4;

// Null gives an empty list, and empty parts are dropped: "/usr/bin::bin:/bin" gives "/usr/bin" and
// "/bin".
std::vector<std::string> splitColons(const char* value) {
    std::vector<std::string> parts;
    if (value == nullptr) {
        return parts;
    }
    std::string_view rest = value;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        if (!part.empty() && part.front() == '/') {  // relative entries are ignored
            parts.emplace_back(part);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return parts;
}

std::string fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Nanoseconds, or none when the path is missing or no folder, so a folder that appears or vanishes
// also counts as a change. A folder's time moves when names in it are added, removed or renamed,
// not when a file's content is edited in place.
std::optional<long long> modificationStamp(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
}

// The .desktop files under one applications folder with their IDs, and every folder seen.
void collect(const fs::path& base, const fs::path& folder, int depth,
             std::vector<std::pair<std::string, fs::path>>& files, std::vector<std::string>* folders) {
    // Recorded before the folder is opened, so one that cannot be read is still watched.
    if (folders != nullptr) {
        folders->push_back(folder.string());
    }
    std::error_code error;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error) {
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            return;
        }
        const fs::path& path = it->path();
        std::error_code typeError;
        // Linked folders are not entered, so a link back to a parent cannot cause a loop. A link
        // to a regular file still passes the test below.
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
            if (depth < kMaxFolderDepth) {
                collect(base, path, depth + 1, files, folders);
            }
        } else if (path.extension() == ".desktop" && it->is_regular_file(typeError)) {
            // The ID comes from the path below the base: "kde/viewer.desktop" becomes
            // "kde/viewer", then "kde-viewer".
            std::string id = path.lexically_relative(base).string();
            id.resize(id.size() - std::string_view(".desktop").size());
            std::replace(id.begin(), id.end(), '/', '-');
            files.emplace_back(std::move(id), path);
        }
    }
}

}  // namespace

bool isGenericLauncher(std::string_view name) {
    static constexpr std::array<std::string_view, 28> kLaunchers = {
        "sh",       "bash", "dash",       "zsh",        "ksh",       "fish",    "csh",
        "tcsh",     "env",  "perl",       "ruby",       "node",      "nodejs",  "java",
        "gjs",      "lua",  "wine",       "mono",       "dotnet",    "flatpak", "snap",
        "xdg-open", "gio",  "gtk-launch", "kioclient5", "kioclient", "pkexec",  "sudo"};
    // The prefixes catch versioned names such as "python3.11", and with them every other name that
    // begins so.
    if (name.starts_with("python") || name.starts_with("perl") || name.starts_with("ruby") ||
        name.starts_with("lua")) {
        return true;
    }
    return std::find(kLaunchers.begin(), kLaunchers.end(), name) != kLaunchers.end();
}

DesktopEntryIndex::DesktopEntryIndex(std::vector<std::string> dataDirs, std::vector<std::string> searchPath,
                                     std::chrono::milliseconds recheckInterval)
    : dataDirs_(std::move(dataDirs)), searchPath_(std::move(searchPath)), recheckInterval_(recheckInterval) {}

// The order is the precedence, since rebuild keeps the first file of an ID. With only HOME=/home/u
// set, the list begins /home/u/.local/share, /usr/local/share, /usr/share, and the sandbox folders
// follow.
std::vector<std::string> DesktopEntryIndex::dataDirsFromEnvironment() {
    std::vector<std::string> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::optional<std::string> userData;
    if (dataHome != nullptr && dataHome[0] == '/') {
        userData = dataHome;
    } else if (home != nullptr && home[0] == '/') {
        userData = std::string(home) + "/.local/share";
    }
    if (userData) {
        dirs.push_back(*userData);
    }
    auto system = splitColons(std::getenv("XDG_DATA_DIRS"));
    // A variable that holds only relative parts also ends up here and gets the defaults.
    if (system.empty()) {
        system = {"/usr/local/share", "/usr/share"};
    }
    dirs.insert(dirs.end(), system.begin(), system.end());
    // Where sandboxed applications export their entries, which a session started without the
    // Flatpak or Snap profile does not list: the user's and the system's Flatpak installations,
    // and snapd's.
    std::vector<std::string> sandboxes;
    if (userData) {
        sandboxes.push_back(*userData + "/flatpak/exports/share");
    }
    const char* flatpakSystem = std::getenv("FLATPAK_SYSTEM_DIR");
    sandboxes.push_back(std::string(flatpakSystem != nullptr && flatpakSystem[0] == '/'
                                        ? flatpakSystem
                                        : "/var/lib/flatpak") +
                        "/exports/share");
    sandboxes.emplace_back("/var/lib/snapd/desktop");
    for (auto& dir : sandboxes) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
            dirs.push_back(std::move(dir));
        }
    }
    return dirs;
}

std::vector<std::string> DesktopEntryIndex::searchPathFromEnvironment() {
    return splitColons(std::getenv("PATH"));
}

std::map<std::string, std::optional<long long>> DesktopEntryIndex::folderStamps() const {
    std::map<std::string, std::optional<long long>> stamps;
    for (const auto& dir : dataDirs_) {
        const std::string applications = dir + "/applications";
        stamps[applications] = modificationStamp(applications);
    }
    // Nested folders known from the last build are checked too. A new subfolder needs no entry
    // yet, because creating it changes its parent's time.
    for (const auto& [folder, stamp] : stamps_) {
        if (!stamps.contains(folder)) {
            stamps[folder] = modificationStamp(folder);
        }
    }
    return stamps;
}

void DesktopEntryIndex::refreshIfChanged() {
    const auto now = std::chrono::steady_clock::now();
    // With an interval of 1 s and a check at 10.0 s, a look-up at 10.4 s touches no folder and one
    // at 11.0 s checks again.
    if (lastCheck_ && now - *lastCheck_ < recheckInterval_) {
        return;
    }
    const bool first = !lastCheck_.has_value();
    lastCheck_ = now;
    if (first || folderStamps() != stamps_) {
        rebuild();
    }
}

std::optional<std::string> DesktopEntryIndex::resolveProgram(const std::string& program) const {
    std::vector<std::string> candidates;
    if (program.find('/') != std::string::npos) {
        // A relative path with a slash has no known starting folder, so it is refused.
        if (program.front() != '/') {
            return std::nullopt;
        }
        candidates.push_back(program);
    } else {
        for (const auto& dir : searchPath_) {
            candidates.push_back(dir + "/" + program);
        }
    }
    for (const auto& candidate : candidates) {
        std::error_code error;
        const fs::path canonical = fs::canonical(candidate, error);
        // A folder or a file without execute permission is passed over and the next candidate
        // tried. The result has its links resolved, so different links to one program give the
        // same key.
        if (!error && fs::is_regular_file(canonical, error) && ::access(canonical.c_str(), X_OK) == 0) {
            return canonical.string();
        }
    }
    return std::nullopt;
}

void DesktopEntryIndex::rebuild() {
    ++generation_;
    entries_.clear();
    byId_.clear();
    byPath_.clear();
    byProgram_.clear();
    byProgramName_.clear();

    std::vector<std::string> folders;
    std::map<std::string, bool, std::less<>> seenIds;  // the first file of an ID decides, even a hidden one
    for (const auto& dir : dataDirs_) {
        const fs::path base = fs::path(dir) / "applications";
        std::vector<std::pair<std::string, fs::path>> files;
        collect(base, base, 0, files, &folders);
        // Directory order is unspecified; sorting makes the winner repeatable when "a/b.desktop"
        // and "a-b.desktop" share the ID "a-b" in one base.
        std::sort(files.begin(), files.end());
        for (auto& [id, path] : files) {
            if (seenIds.contains(id)) {
                continue;
            }
            // Marked before reading, so an unreadable file, or one whose TryExec fails, also
            // blocks the same ID in later directories.
            seenIds[id] = true;
            const auto text = readBoundedFile(path.string(), kDesktopFileLimit, true, LastLink::followed);
            auto entry = text ? DesktopEntry::parse(*text) : std::nullopt;
            if (!entry || !entry->isVisibleApplication()) {
                continue;
            }
            std::vector<std::string> programs;
            if (const auto tryExec = entry->value("TryExec")) {
                const auto resolved = resolveProgram(*tryExec);
                if (!resolved) {
                    continue;  // its program is not installed
                }
                programs.push_back(*resolved);
            }
            // Unlike TryExec, an Exec that does not resolve keeps the entry; it is then found by
            // ID and path, though not by that program.
            if (const auto exec = entry->execProgram()) {
                if (const auto resolved = resolveProgram(*exec)) {
                    programs.push_back(*resolved);
                }
            }
            const std::size_t index = entries_.size();
            entries_.push_back({id, path.string(), std::move(*entry)});
            byId_.emplace(id, index);
            byPath_.emplace(path.string(), index);
            std::error_code error;
            // An entry file that is a link can be found by its target as well.
            if (const auto canonical = fs::canonical(path, error); !error) {
                byPath_.emplace(canonical.string(), index);
            }
            for (const auto& program : programs) {
                // Tests the resolved name: where sh links to dash, "dash" is what gets compared.
                if (isGenericLauncher(fileName(program))) {
                    continue;
                }
                // emplace keeps the existing key, so of two entries starting one program the
                // earlier directory wins, then the smaller ID.
                byProgram_.emplace(program, index);
                byProgramName_.emplace(fileName(program), index);
            }
        }
    }
    stamps_.clear();
    for (const auto& dir : dataDirs_) {
        const std::string applications = dir + "/applications";
        // Absent folders stay in the map without a stamp, so creating one later triggers a
        // rebuild.
        stamps_[applications] = modificationStamp(applications);
    }
    for (const auto& folder : folders) {
        stamps_[folder] = modificationStamp(folder);
    }
}

namespace {

// Null when the key is unknown; the maps' std::less<> permits the search without building a
// std::string.
const IndexedEntry* find(const std::map<std::string, std::size_t, std::less<>>& map,
                         const std::vector<IndexedEntry>& entries, std::string_view key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &entries[found->second];
}

}  // namespace

// The refresh must come before the search, as a rebuild replaces both the map and the entries.
const IndexedEntry* DesktopEntryIndex::byId(std::string_view id) {
    refreshIfChanged();
    return find(byId_, entries_, id);
}

const IndexedEntry* DesktopEntryIndex::byPath(std::string_view path) {
    refreshIfChanged();
    return find(byPath_, entries_, path);
}

// The path must already have its links resolved, because the keys do.
const IndexedEntry* DesktopEntryIndex::byProgram(std::string_view canonicalPath) {
    refreshIfChanged();
    return find(byProgram_, entries_, canonicalPath);
}

// Compares with the resolved file's name: if Exec names "foo", a link to "foo-1.2", only "foo-1.2"
// matches that entry.
const IndexedEntry* DesktopEntryIndex::byProgramName(std::string_view name) {
    refreshIfChanged();
    return find(byProgramName_, entries_, name);
}

std::size_t DesktopEntryIndex::size() {
    refreshIfChanged();
    return entries_.size();
}

}  // namespace tavrin::apps
