/*
 * Ties a PID to an installed desktop entry and to the process responsible for it, using /proc, the
 * cgroup tree and Flatpak's runtime records. The parsing functions take text and names; the member
 * functions fetch that text through proc_ and readBoundedFile. runningApplication refreshes
 * index_, answers from known_ while the record there still holds, and otherwise runs the lookups
 * of desktopEntryFor. It also leaves the stat it read in recentStat_ for a parentProcessID call
 * that follows. responsibleProcess uses neither cache. known_ and recentStat_ are changed without
 * a lock, so calls on one object must not overlap.
 */
#include "platform/apps/linux_running_applications.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/audio_process_lister.h"

namespace tavrin::apps {

namespace {

// Read with `whole` set, so a longer record counts as unreadable instead of being cut into broken
// JSON.
constexpr std::size_t kBwrapInfoLimit = 4096;
// About four thousand PIDs: a unit with more is no application's.
constexpr std::size_t kCgroupProcsLimit = 32 * 1024;
// applicationUnitCgroup refuses a longer path before it can be appended to cgroupRoot_.
constexpr std::size_t kCgroupPathLimit = 4096;

// A path without a slash comes back whole, and one ending in a slash gives an empty view. The view
// points into the caller's text.
std::string_view lastPathComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Gives 0 to 15, or -1 for any other character, which callers must rule out before combining two
// digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// systemd writes bytes outside its unit-name alphabet (a "-" inside an ID among them) as \xNN.
std::string unescapeUnitName(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound guarantees that both digits exist, so an escape cut off at the end is copied
        // as it stands. In "a\x2db" the digits 2 and d give 2 * 16 + 13 = 45, a "-".
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
            hexValue(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3])));
            // Skips the "x" and the two digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Follows the POSIX precedence for message locales: LC_ALL beats LC_MESSAGES, which beats LANG. A
// variable set to nothing counts as unset.
std::string userMessagesLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

}  // namespace

std::optional<std::string> applicationIdFromUnit(std::string_view unit) {
    if (unit.starts_with("snap.")) {
        unit.remove_prefix(5);
        const auto dot = unit.find('.');
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = unit.substr(0, dot);
        std::string_view app = unit.substr(dot + 1);
        // The app name ends at the next dot, so "snap.foo.bar.1234.scope" gives "foo_bar".
        app = app.substr(0, app.find('.'));
        if (name.empty() || app.empty()) {
            return std::nullopt;
        }
        return std::string(name) + "_" + std::string(app);
    }
    if (!unit.starts_with("app-")) {
        return std::nullopt;
    }
    unit.remove_prefix(4);
    // A service carries its random part after an "@". Without one, find returns npos and substr
    // keeps the whole name.
    if (unit.ends_with(".service")) {
        unit.remove_suffix(8);
        unit = unit.substr(0, unit.find('@'));
    } else if (unit.ends_with(".scope")) {
        // A scope must have a random part after its last dash: "app-gnome-org.foo.Bar-1234.scope"
        // becomes "gnome-org.foo.Bar" here and "org.foo.Bar" once the launcher is cut, while
        // "app-foo.scope" gives nothing.
        unit.remove_suffix(6);
        const auto dash = unit.rfind('-');
        if (dash == std::string_view::npos) {
            return std::nullopt;
        }
        unit = unit.substr(0, dash);
    } else {
        return std::nullopt;
    }
    // What is left is [launcher-]ID; the ID's own dashes are escaped.
    if (const auto dash = unit.rfind('-'); dash != std::string_view::npos) {
        unit.remove_prefix(dash + 1);
    }
    if (unit.empty()) {
        return std::nullopt;
    }
    // Unescaping has to come last, or a decoded dash would be taken for a separator:
    // "app-gnome-my\x2dapp-42.scope" is first cut to "my\x2dapp", then becomes "my-app". The
    // decoded text can hold any byte, so callers check it with isPlausibleApplicationId.
    return unescapeUnitName(unit);
}

// Spelt-out ranges keep the answer independent of the C locale. A "+" is accepted too, while a
// slash, a space or a NUL is not, so an accepted ID is a single path component.
bool isPlausibleApplicationId(std::string_view id) {
    if (id.empty() || id.size() > 255) {
        return false;
    }
    for (const char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-' || c == '+';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

namespace {

// The value of the first `key`= line in the [`group`] of a keyfile text.
std::optional<std::string_view> keyFileValue(std::string_view text, std::string_view group,
                                             std::string_view key) {
    // Keys ahead of the first header belong to no group and are not matched.
    bool inGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Trimmed before the header test, so that "[Instance]" followed by a carriage return still
        // matches; values lose the same trailing characters.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.starts_with('[')) {
            // The length is compared as well, so a longer group name with the same beginning does
            // not match. Any other line that starts with "[" ends the group.
            inGroup = line.size() == group.size() + 2 && line.substr(1, group.size()) == group &&
                      line.back() == ']';
        } else if (inGroup && line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            // The "=" must follow the key directly, so "names=x" is not taken for "name". The view
            // returned points into the caller's text.
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns a copy, so the result outlives `info`. A missing name and an implausible one are treated
// alike.
std::optional<std::string> flatpakApplicationId(std::string_view info) {
    const auto name = keyFileValue(info, "Application", "name");
    if (!name || !isPlausibleApplicationId(*name)) {
        return std::nullopt;
    }
    return std::string(*name);
}

// flatpakInstanceProcess puts this ID into a path, so digits alone are let through: no slash or
// dot can lead elsewhere. It stays text and is compared as text, so no number can overflow.
std::optional<std::string> flatpakInstanceId(std::string_view info) {
    const auto id = keyFileValue(info, "Instance", "instance-id");
    if (!id || id->empty() || id->size() > 20 ||
        id->find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(*id);
}

std::optional<pid_t> bwrapChildPid(std::string_view json) {
    // The last argument turns parse exceptions off: malformed JSON yields a discarded value, which
    // is no object and ends in the return below.
    const auto value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto child = value.find("child-pid");
    if (child == value.end() || !child->is_number_integer()) {
        return std::nullopt;
    }
    // Read as 64 bits and compared before narrowing, so that a number too large for pid_t is
    // refused instead of turning into some other process's PID. PID 1 is refused with zero and the
    // negatives.
    const auto pid = child->get<std::int64_t>();
    if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// Walks from the root downwards and checks each component, because the result is appended to
// cgroupRoot_ to open a file. applicationIdFromCgroup needs just a name and can stop at the first
// match from the end.
std::optional<std::string> applicationUnitCgroup(std::string_view cgroupPath) {
    if (!cgroupPath.starts_with('/') || cgroupPath.size() > kCgroupPathLimit ||
        cgroupPath.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::size_t> unitEnd;
    std::size_t begin = 1;
    // The "<=" gives a trailing slash its own empty component: in "/a/" the second round begins at
    // 3, the length, and the path is refused. The bare "/" is refused the same way.
    while (begin <= cgroupPath.size()) {
        const auto slash = cgroupPath.find('/', begin);
        const auto end = slash == std::string_view::npos ? cgroupPath.size() : slash;
        const std::string_view component = cgroupPath.substr(begin, end - begin);
        if (component.empty() || component == "." || component == "..") {
            return std::nullopt;
        }
        if (auto id = applicationIdFromUnit(component); id && isPlausibleApplicationId(*id)) {
            // A later match overwrites an earlier one, so the innermost unit wins. For
            // "/app.slice/app-x-1.scope/sub" this is set once, to 24, and the result is
            // "/app.slice/app-x-1.scope".
            unitEnd = end;
        }
        begin = end + 1;
    }
    if (!unitEnd) {
        return std::nullopt;
    }
    return std::string(cgroupPath.substr(0, *unitEnd));
}

std::vector<pid_t> parseCgroupProcs(std::string_view text) {
    std::vector<pid_t> pids;
    // Only whole lines: a read cut short at its limit leaves part of a PID behind.
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        pid_t pid = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        // The whole line must be a number that fits pid_t. Zero is dropped because the kernel
        // lists 0 for a process that has no PID in the reader's namespace.
        if (ec == std::errc() && ptr == line.data() + line.size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// Tries the last component, then cuts it off and goes on: "/app-x-1.scope/sub" fails on "sub" and
// gives "x" from the scope. A leading slash leaves an empty path, which ends the loop.
std::optional<std::string> applicationIdFromCgroup(std::string_view cgroupPath) {
    while (!cgroupPath.empty()) {
        const auto slash = cgroupPath.rfind('/');
        const std::string_view component =
            slash == std::string_view::npos ? cgroupPath : cgroupPath.substr(slash + 1);
        // An implausible ID does not end the search; a unit further out may still give one.
        if (auto id = applicationIdFromUnit(component); id && isPlausibleApplicationId(*id)) {
            return id;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        cgroupPath = cgroupPath.substr(0, slash);
    }
    return std::nullopt;
}

// Roots and intervals keep their defaults and clientName stays empty, which runningApplication
// allows for. A caller that has a source of client names sets it afterwards.
LinuxRunningApplications::Options LinuxRunningApplications::optionsFromEnvironment() {
    Options options;
    options.dataDirs = DesktopEntryIndex::dataDirsFromEnvironment();
    options.searchPath = DesktopEntryIndex::searchPathFromEnvironment();
    options.locale = userMessagesLocale();
    return options;
}

LinuxRunningApplications::LinuxRunningApplications(Options options)
    : proc_(std::move(options.procRoot)),
      cgroupRoot_(std::move(options.cgroupRoot)),
      runtimeRoot_(std::move(options.runtimeRoot)),
      index_(std::move(options.dataDirs), std::move(options.searchPath), options.recheckInterval),
      processMemory_(options.processMemory),
      locale_(std::move(options.locale)),
      clientName_(std::move(options.clientName)) {}

// A slash must follow the name, so a file directly under /snap belongs to no snap. No file is
// read; the path is judged as text.
std::optional<std::string> snapOfExecutable(std::string_view path) {
    if (!path.starts_with("/snap/")) {
        return std::nullopt;
    }
    path.remove_prefix(6);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string name(path.substr(0, slash));
    return isPlausibleApplicationId(name) ? std::optional(name) : std::nullopt;
}

// Helps when the cgroup led to no entry: an executable under "/snap/firefox/4173/" asks the index
// for "firefox_firefox". A snap whose entry is named after another app is not found this way.
const IndexedEntry* LinuxRunningApplications::bySnapExecutable(pid_t pid) {
    const auto executable = proc_.executable(pid);
    const auto snap = executable ? snapOfExecutable(*executable) : std::nullopt;
    // snapd exports a snap's entries as NAME_APP.desktop; its main application is the one named
    // after the snap.
    return snap ? index_.byId(*snap + "_" + *snap) : nullptr;
}

// Any cgroup hierarchy will do here, since the path is just searched for a name. An ID without an
// installed entry gives null, and desktopEntryFor moves on to its next lookup.
const IndexedEntry* LinuxRunningApplications::byCgroup(pid_t pid) {
    const auto cgroup = proc_.cgroup(pid);
    if (!cgroup) {
        return nullptr;
    }
    const auto id = applicationIdFromCgroup(*cgroup);
    return id ? index_.byId(*id) : nullptr;
}

const IndexedEntry* LinuxRunningApplications::byLaunchedDesktopFile(pid_t pid) {
    // A launcher sets the variable for the process it starts; children inherit it, with the
    // launcher's PID beside it, and are not the launched application themselves.
    const auto launchedPid = proc_.environmentVariable(pid, "GIO_LAUNCHED_DESKTOP_FILE_PID");
    // If a launched process 100 starts 105, the child inherits "100", which differs from "105",
    // and is turned away here.
    if (!launchedPid || *launchedPid != std::to_string(pid)) {
        return nullptr;
    }
    const auto file = proc_.environmentVariable(pid, "GIO_LAUNCHED_DESKTOP_FILE");
    return file ? index_.byPath(*file) : nullptr;
}

// Goes from the strongest evidence to the weakest: the full path of the executable, the path of a
// script it runs, then its bare name.
const IndexedEntry* LinuxRunningApplications::byExecutable(pid_t pid) {
    const auto executable = proc_.executable(pid);
    if (!executable) {
        return nullptr;
    }
    if (const auto* entry = index_.byProgram(*executable)) {
        return entry;
    }
    // A script: the kernel runs its interpreter with the script's path as the first argument.
    const auto arguments = proc_.commandLine(pid);
    // The script path must be absolute, as a relative one would be resolved against tavrin's own
    // working directory. Comparing the names leaves out programs that put something else in their
    // first argument.
    if (arguments.size() >= 2 && arguments[1].starts_with('/') &&
        lastPathComponent(arguments[0]) == lastPathComponent(*executable)) {
        // With an error code the call reports failure instead of throwing, and a failure falls
        // through to the bare name. Resolving symbolic links gives the index one spelling of the
        // path.
        std::error_code error;
        const auto script = std::filesystem::weakly_canonical(arguments[1], error);
        if (!error) {
            if (const auto* entry = index_.byProgram(script.string())) {
                return entry;
            }
        }
    }
    const std::string_view name = lastPathComponent(*executable);
    // The name of a generic launcher says nothing about what it runs, so matching it could tie
    // unrelated processes to one entry.
    return isGenericLauncher(name) ? nullptr : index_.byProgramName(name);
}

// The first lookup that finds an entry decides, so their order is the precedence. The pointer
// leads into index_; whoever keeps it must also keep the index generation, as runningApplication
// does.
const IndexedEntry* LinuxRunningApplications::desktopEntryFor(pid_t pid) {
    if (const auto info = proc_.flatpakInfo(pid)) {
        // A Flatpak's processes are its application's, whatever else they resemble.
        const auto id = flatpakApplicationId(*info);
        return id ? index_.byId(*id) : nullptr;
    }
    if (const auto* entry = byCgroup(pid)) {
        return entry;
    }
    if (const auto* entry = bySnapExecutable(pid)) {
        return entry;
    }
    if (const auto* entry = byLaunchedDesktopFile(pid)) {
        return entry;
    }
    return byExecutable(pid);
}

std::optional<RunningApplication> LinuxRunningApplications::runningApplication(pid_t pid) {
    const auto stat = pid > 0 ? proc_.stat(pid) : std::nullopt;
    if (!stat) {
        // A PID that cannot be read now may name another process later, so its record goes at
        // once.
        known_.erase(pid);
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    // Kept for parentProcessID, which a walk up the parents calls next for the same PID.
    recentStat_ = RecentStat{pid, *stat, now};
    const auto startTime = std::optional<unsigned long long>(stat->startTime);
    // Watching asks about the same processes every poll: what they are is learnt once, and only
    // their start time and executable are read again.
    const std::string executable = proc_.executable(pid).value_or("");
    // Has to run before known_ is consulted: if the index was rebuilt, the generation differs and
    // the old entry pointer is replaced without being followed.
    index_.refresh();
    const std::uint64_t generation = index_.generation();
    auto known = known_.find(pid);
    // The start time reveals a reused PID, the executable an exec that kept both PID and start
    // time, and the generation a changed index. The age limit picks up what none of them shows,
    // such as a move to another cgroup.
    if (known == known_.end() || known->second.startTime != *startTime ||
        known->second.executable != executable || known->second.indexGeneration != generation ||
        now - known->second.learnt >= processMemory_) {
        KnownProcess learnt;
        learnt.startTime = *startTime;
        learnt.executable = executable;
        learnt.learnt = now;
        learnt.entry = desktopEntryFor(pid);
        learnt.indexGeneration = index_.generation();  // the index that `entry` points into
        // The fallback names are needed just when no entry was found, so other processes are
        // spared these reads.
        if (learnt.entry == nullptr) {
            const auto info = proc_.flatpakInfo(pid);
            learnt.flatpakAppId = info ? flatpakApplicationId(*info) : std::nullopt;
            learnt.commandName = proc_.commandName(pid);
        }
        known = known_.insert_or_assign(pid, std::move(learnt)).first;
        // Sweeping on a miss keeps hits cheap. The record just learnt has an age of zero, so a
        // positive processMemory_ leaves it in place and `known` valid.
        forgetVanishedProcesses(now);
    }

    RunningApplication application;
    application.processIdentifier = pid;
    if (const IndexedEntry* entry = known->second.entry) {
        application.activationPolicy = ActivationPolicy::regular;
        application.bundleIdentifier = entry->id;
        application.localizedName = entry->entry.localizedName(locale_);
        application.bundleURL = entry->path;
        return application;
    }
    // A Flatpak without an indexed entry is still a regular application, but has no .desktop file
    // to give as its bundle.
    if (const auto& appId = known->second.flatpakAppId) {
        application.activationPolicy = ActivationPolicy::regular;
        application.bundleIdentifier = appId;
        application.localizedName = lastComponent(*appId);
        return application;
    }
    // A live process that matched nothing still gets a record, so an empty result means that its
    // stat could not be read.
    application.activationPolicy = ActivationPolicy::prohibited;
    if (clientName_) {
        application.localizedName = clientName_(pid);
    }
    // The client's name is asked for on each call and not cached; an empty answer counts as none
    // and the command name takes its place.
    if (!application.localizedName || application.localizedName->empty()) {
        application.localizedName = known->second.commandName;
    }
    return application;
}

// Searches the installed entries, not the processes: a result does not mean that the application
// is running, and its process identifier is left at the default.
std::optional<RunningApplication> LinuxRunningApplications::applicationWithBundleIdentifier(
    const std::string& bundleId) {
    index_.refresh();
    const IndexedEntry* entry = index_.byId(bundleId);
    if (entry == nullptr) {
        return std::nullopt;
    }
    RunningApplication application;
    application.activationPolicy = ActivationPolicy::regular;
    application.bundleIdentifier = entry->id;
    application.localizedName = entry->entry.localizedName(locale_);
    application.bundleURL = entry->path;
    return application;
}

// Goes by age and does not ask whether a process still lives. Nothing is lost, as
// runningApplication would learn so old a record anew anyway: with a memory of 5 seconds, one
// learnt at second 10 goes in a sweep at second 15.
void LinuxRunningApplications::forgetVanishedProcesses(std::chrono::steady_clock::time_point now) {
    std::erase_if(known_, [&](const auto& item) { return now - item.second.learnt >= processMemory_; });
}

std::optional<pid_t> LinuxRunningApplications::parentProcessID(pid_t pid) {
    constexpr auto kFresh = std::chrono::milliseconds(50);
    // The short window bounds how long a reused PID could be answered with the former process's
    // parent. An older record is passed over and /proc is read again.
    if (recentStat_ && recentStat_->pid == pid &&
        std::chrono::steady_clock::now() - recentStat_->read < kFresh) {
        return recentStat_->stat.parent;
    }
    return proc_.parent(pid);
}

ResponsiblePIDFunction LinuxRunningApplications::lookUpResponsiblePIDFunction() {
    // Captures `this`, so the function must not be called after this object is gone.
    return [this](pid_t pid) { return responsibleProcess(pid); };
}

// The Flatpak record comes first because it names the process outright, while a unit merely offers
// candidates to choose from by age.
pid_t LinuxRunningApplications::responsibleProcess(pid_t pid) {
    if (pid <= 0) {
        return pid;
    }
    if (const auto instance = flatpakInstanceProcess(pid)) {
        return *instance;
    }
    return applicationUnitMainProcess(pid).value_or(pid);
}

std::optional<pid_t> LinuxRunningApplications::flatpakInstanceProcess(pid_t pid) {
    const auto info = proc_.flatpakInfo(pid);
    const auto instance = info ? flatpakInstanceId(*info) : std::nullopt;
    // The runtime directory is that of the process's user, not tavrin's: UID 1000 and instance 123
    // lead to "/run/user/1000/.flatpak/123/bwrapinfo.json". Without an instance ID the UID is not
    // read.
    const auto user = instance ? proc_.realUserId(pid) : std::nullopt;
    if (!user) {
        return std::nullopt;
    }
    const auto record = readBoundedFile(
        runtimeRoot_ + "/" + std::to_string(*user) + "/.flatpak/" + *instance + "/bwrapinfo.json",
        kBwrapInfoLimit, true);
    const auto child = record ? bwrapChildPid(*record) : std::nullopt;
    if (!child) {
        return std::nullopt;
    }
    // The record outlives a crashed instance, and its PID may belong to another process by now.
    const auto childInfo = proc_.flatpakInfo(*child);
    // `instance` holds a value here, so a child that has no instance ID, or another one, fails the
    // comparison.
    if (!childInfo || flatpakInstanceId(*childInfo) != instance) {
        return std::nullopt;
    }
    return child;
}

std::optional<pid_t> LinuxRunningApplications::applicationUnitMainProcess(pid_t pid) {
    const auto cgroup = proc_.unifiedCgroup(pid);
    // Cutting the path at the unit lets a process in a sub-cgroup, such as
    // ".../app-x-1.scope/sub", be answered from the scope's own list.
    const auto unit = cgroup ? applicationUnitCgroup(*cgroup) : std::nullopt;
    const auto members =
        unit ? readBoundedFile(cgroupRoot_ + *unit + "/cgroup.procs", kCgroupProcsLimit) : std::nullopt;
    if (!members) {
        return std::nullopt;
    }
    std::optional<pid_t> oldest;
    unsigned long long oldestStart = 0;
    for (const pid_t member : parseCgroupProcs(*members)) {
        const auto stat = proc_.stat(member);
        if (!stat) {
            continue;  // ended since the list was read
        }
        // Start times are counted in clock ticks, so processes started together can tie, and the
        // PID then keeps the answer independent of list order. With 50 and 48 both at tick 900 and
        // 60 at 880, the choice goes from 50 to 48 to 60.
        if (!oldest || stat->startTime < oldestStart ||
            (stat->startTime == oldestStart && member < *oldest)) {
            oldest = member;
            oldestStart = stat->startTime;
        }
    }
    // Empty when the unit's own list holds no readable process; responsibleProcess then answers
    // with the PID it was asked about.
    return oldest;
}

}  // namespace tavrin::apps
