#pragma once

// Running applications on Linux. A process is a regular application when it can be tied to an
// installed desktop entry that users see: the Flatpak it runs in, its Snap, the application ID
// in its systemd scope, the desktop file that launched it, or its executable named by an
// entry's TryExec or Exec. Its identifier is the desktop file ID, its name the entry's Name in
// the user's language, its bundle the .desktop file. Every other process is known by the name a
// user would recognise: its audio client's application name, else its command name.
//
// The process responsible for another is the application it was launched as: the process that
// its Flatpak instance started (the child-pid that bwrap recorded in the instance's
// bwrapinfo.json), else the main process of the innermost systemd application unit its cgroup
// names (app-*.scope, app-*.service, snap.*), taken to be the unit's oldest process: the one
// that started first among those the unit's own cgroup.procs lists, the lower PID on a tie.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/running_applications.h"
#include "platform/apps/desktop_entry_index.h"
#include "platform/apps/proc_reader.h"

namespace tavrin::apps {

// The application name that a PID's audio client announced, when it has one.
using ClientNameSource = std::function<std::optional<std::string>(pid_t)>;

class LinuxRunningApplications : public RunningApplications {
  public:
    struct Options {
        std::string procRoot = "/proc";
        std::string cgroupRoot = "/sys/fs/cgroup";  // the unified cgroup hierarchy
        std::string runtimeRoot = "/run/user";      // the users' runtime directories, by UID
        std::vector<std::string> dataDirs;          // XDG data directories, in precedence order
        std::vector<std::string> searchPath;        // PATH
        std::string locale;                         // for the entries' names, e.g. "de_DE.UTF-8"
        ClientNameSource clientName;
        std::chrono::milliseconds recheckInterval = std::chrono::seconds(1);
        // How long what was learnt about a process is kept while it stays the same process
        // running the same executable.
        std::chrono::milliseconds processMemory = std::chrono::seconds(5);
    };

    // Everything from this process's environment.
    static Options optionsFromEnvironment();

    explicit LinuxRunningApplications(Options options);

    std::optional<RunningApplication> runningApplication(pid_t pid) override;
    std::optional<RunningApplication> applicationWithBundleIdentifier(const std::string& bundleId) override;
    std::optional<pid_t> parentProcessID(pid_t pid) override;
    // A function answering responsibleProcess.
    ResponsiblePIDFunction lookUpResponsiblePIDFunction() override;

    // The PID of the process responsible for `pid` (see above); `pid` itself when it runs in no
    // Flatpak instance and no application unit, or when what would tell cannot be read.
    pid_t responsibleProcess(pid_t pid);

    // The desktop entry a process belongs to, if any.
    const IndexedEntry* desktopEntryFor(pid_t pid);

  private:
    std::optional<pid_t> flatpakInstanceProcess(pid_t pid);
    std::optional<pid_t> applicationUnitMainProcess(pid_t pid);
    const IndexedEntry* byCgroup(pid_t pid);
    const IndexedEntry* bySnapExecutable(pid_t pid);
    const IndexedEntry* byLaunchedDesktopFile(pid_t pid);
    const IndexedEntry* byExecutable(pid_t pid);
    void forgetVanishedProcesses(std::chrono::steady_clock::time_point now);

    // What a process was found to be. A process is the same while its start time and its
    // executable stay; a reused PID or an exec makes it another.
    struct KnownProcess {
        unsigned long long startTime = 0;
        std::string executable;
        std::chrono::steady_clock::time_point learnt;
        const IndexedEntry* entry = nullptr;
        std::optional<std::string> flatpakAppId;  // the Flatpak it runs in, when that exported no entry
        std::optional<std::string> commandName;
        std::uint64_t indexGeneration = 0;
    };

    ProcReader proc_;
    std::string cgroupRoot_;
    std::string runtimeRoot_;
    DesktopEntryIndex index_;
    std::chrono::milliseconds processMemory_;
    std::map<pid_t, KnownProcess> known_;
    // The kernel record read last: the parent walk asks for a process and then for its parent
    // straight away, and one read serves both.
    struct RecentStat {
        pid_t pid = 0;
        ProcStat stat;
        std::chrono::steady_clock::time_point read;
    };
    std::optional<RecentStat> recentStat_;
    std::string locale_;
    ClientNameSource clientName_;
};

// The snap a program under /snap belongs to ("/snap/firefox/4173/usr/lib/firefox/firefox" gives
// "firefox").
std::optional<std::string> snapOfExecutable(std::string_view path);

// The Flatpak application ID from the text of .flatpak-info ([Application] name=).
std::optional<std::string> flatpakApplicationId(std::string_view info);

// The application ID that one systemd unit's name gives: "snap.NAME.APP..." gives "NAME_APP",
// "app-ID..." the ID; any other unit none.
std::optional<std::string> applicationIdFromUnit(std::string_view unit);

// The application ID that a cgroup path names: a systemd application unit
// (app[-launcher]-ID[@random].service, app[-launcher]-ID-random.scope) or a Snap
// (snap.NAME.APP... gives NAME_APP). The innermost unit that matches counts.
std::optional<std::string> applicationIdFromCgroup(std::string_view cgroupPath);

// The Flatpak instance ID from the text of .flatpak-info ([Instance] instance-id=, digits only).
std::optional<std::string> flatpakInstanceId(std::string_view info);

// The sandbox's first process from the text of an instance's bwrapinfo.json ({"child-pid": N}).
std::optional<pid_t> bwrapChildPid(std::string_view json);

// The leading part of a cgroup path up to the innermost systemd application unit
// ("/user.slice/.../app.slice/app-x-1.scope" of ".../app-x-1.scope/sub"); none when no unit
// matches or the path is not a plain absolute path (empty, "." or ".." components).
std::optional<std::string> applicationUnitCgroup(std::string_view cgroupPath);

// The PIDs listed in a cgroup.procs text, one a line; lines that are no PID are skipped.
std::vector<pid_t> parseCgroupProcs(std::string_view text);

// A desktop file ID is made of letters, digits and "._-"; anything else is no ID.
bool isPlausibleApplicationId(std::string_view id);

}  // namespace tavrin::apps
