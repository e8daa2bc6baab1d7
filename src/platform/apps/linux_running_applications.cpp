#include "platform/apps/linux_running_applications.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin::apps {

namespace {

std::string_view lastPathComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
            hexValue(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string> applicationIdFromUnit(std::string_view unit) {
    if (unit.starts_with("snap.")) {
        unit.remove_prefix(5);
        const auto dot = unit.find('.');
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = unit.substr(0, dot);
        std::string_view app = unit.substr(dot + 1);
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
    if (unit.ends_with(".service")) {
        unit.remove_suffix(8);
        unit = unit.substr(0, unit.find('@'));
    } else if (unit.ends_with(".scope")) {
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
    return unescapeUnitName(unit);
}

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

std::optional<std::string> flatpakApplicationId(std::string_view info) {
    bool inApplication = false;
    while (!info.empty()) {
        const auto end = info.find('\n');
        std::string_view line = info.substr(0, end);
        info = end == std::string_view::npos ? std::string_view{} : info.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.starts_with('[')) {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name=")) {
            line.remove_prefix(5);
            if (isPlausibleApplicationId(line)) {
                return std::string(line);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> applicationIdFromCgroup(std::string_view cgroupPath) {
    while (!cgroupPath.empty()) {
        const auto slash = cgroupPath.rfind('/');
        const std::string_view component =
            slash == std::string_view::npos ? cgroupPath : cgroupPath.substr(slash + 1);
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

LinuxRunningApplications::Options LinuxRunningApplications::optionsFromEnvironment() {
    Options options;
    options.dataDirs = DesktopEntryIndex::dataDirsFromEnvironment();
    options.searchPath = DesktopEntryIndex::searchPathFromEnvironment();
    options.locale = userMessagesLocale();
    return options;
}

LinuxRunningApplications::LinuxRunningApplications(Options options)
    : proc_(std::move(options.procRoot)),
      index_(std::move(options.dataDirs), std::move(options.searchPath), options.recheckInterval),
      processMemory_(options.processMemory),
      locale_(std::move(options.locale)),
      clientName_(std::move(options.clientName)) {}

const IndexedEntry* LinuxRunningApplications::byFlatpak(pid_t pid) {
    const auto info = proc_.flatpakInfo(pid);
    if (!info) {
        return nullptr;
    }
    const auto id = flatpakApplicationId(*info);
    return id ? index_.byId(*id) : nullptr;
}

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
    if (!launchedPid || *launchedPid != std::to_string(pid)) {
        return nullptr;
    }
    const auto file = proc_.environmentVariable(pid, "GIO_LAUNCHED_DESKTOP_FILE");
    return file ? index_.byPath(*file) : nullptr;
}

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
    if (arguments.size() >= 2 && arguments[1].starts_with('/') &&
        lastPathComponent(arguments[0]) == lastPathComponent(*executable)) {
        std::error_code error;
        const auto script = std::filesystem::weakly_canonical(arguments[1], error);
        if (!error) {
            if (const auto* entry = index_.byProgram(script.string())) {
                return entry;
            }
        }
    }
    const std::string_view name = lastPathComponent(*executable);
    return isGenericLauncher(name) ? nullptr : index_.byProgramName(name);
}

const IndexedEntry* LinuxRunningApplications::desktopEntryFor(pid_t pid) {
    if (const auto* entry = byFlatpak(pid)) {
        return entry;
    }
    if (const auto* entry = byCgroup(pid)) {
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
        known_.erase(pid);
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    recentStat_ = RecentStat{pid, *stat, now};
    const auto startTime = std::optional<unsigned long long>(stat->startTime);
    // Watching asks about the same processes every poll: what they are is learnt once, and only
    // their start time and executable are read again.
    const std::string executable = proc_.executable(pid).value_or("");
    index_.refresh();
    const std::uint64_t generation = index_.generation();
    auto known = known_.find(pid);
    if (known == known_.end() || known->second.startTime != *startTime ||
        known->second.executable != executable || known->second.indexGeneration != generation ||
        now - known->second.learnt >= processMemory_) {
        KnownProcess learnt;
        learnt.startTime = *startTime;
        learnt.executable = executable;
        learnt.learnt = now;
        learnt.entry = desktopEntryFor(pid);
        learnt.indexGeneration = index_.generation();  // the index that `entry` points into
        if (learnt.entry == nullptr) {
            learnt.commandName = proc_.commandName(pid);
        }
        known = known_.insert_or_assign(pid, std::move(learnt)).first;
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
    application.activationPolicy = ActivationPolicy::prohibited;
    if (clientName_) {
        application.localizedName = clientName_(pid);
    }
    if (!application.localizedName || application.localizedName->empty()) {
        application.localizedName = known->second.commandName;
    }
    return application;
}

void LinuxRunningApplications::forgetVanishedProcesses(std::chrono::steady_clock::time_point now) {
    std::erase_if(known_, [&](const auto& item) { return now - item.second.learnt >= processMemory_; });
}

std::optional<pid_t> LinuxRunningApplications::parentProcessID(pid_t pid) {
    constexpr auto kFresh = std::chrono::milliseconds(50);
    if (recentStat_ && recentStat_->pid == pid &&
        std::chrono::steady_clock::now() - recentStat_->read < kFresh) {
        return recentStat_->stat.parent;
    }
    return proc_.parent(pid);
}

ResponsiblePIDFunction LinuxRunningApplications::lookUpResponsiblePIDFunction() {
    using Function = pid_t (*)(pid_t);
    void* symbol = ::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid");
    if (symbol == nullptr) {
        return {};
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace tavrin::apps
