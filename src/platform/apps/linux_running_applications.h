#pragma once

// Running applications on Linux. A process is a regular application when it can be tied to an
// installed desktop entry that users see: the Flatpak it runs in, its Snap, the application ID
// in its systemd scope, the desktop file that launched it, or its executable named by an
// entry's TryExec or Exec. Its identifier is the desktop file ID, its name the entry's Name in
// the user's language, its bundle the .desktop file. Every other process is known by the name a
// user would recognise: its audio client's application name, else its command name.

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
        std::vector<std::string> dataDirs;    // XDG data directories, in precedence order
        std::vector<std::string> searchPath;  // PATH
        std::string locale;                   // for the entries' names, e.g. "de_DE.UTF-8"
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
    std::optional<pid_t> parentProcessID(pid_t pid) override;
    ResponsiblePIDFunction lookUpResponsiblePIDFunction() override;

    // The desktop entry a process belongs to, if any.
    const IndexedEntry* desktopEntryFor(pid_t pid);

  private:
    const IndexedEntry* byFlatpak(pid_t pid);
    const IndexedEntry* byCgroup(pid_t pid);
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
        std::optional<std::string> commandName;
        std::uint64_t indexGeneration = 0;
    };

    ProcReader proc_;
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

// The Flatpak application ID from the text of .flatpak-info ([Application] name=).
std::optional<std::string> flatpakApplicationId(std::string_view info);

// The application ID that a cgroup path names: a systemd application unit
// (app[-launcher]-ID[@random].service, app[-launcher]-ID-random.scope) or a Snap
// (snap.NAME.APP... gives NAME_APP). The innermost unit that matches counts.
std::optional<std::string> applicationIdFromCgroup(std::string_view cgroupPath);

// A desktop file ID is made of letters, digits and "._-"; anything else is no ID.
bool isPlausibleApplicationId(std::string_view id);

}  // namespace tavrin::apps
