#pragma once

// The program that started tavrin (its host) and every process that is the host's: the host itself,
// its descendants, and, when the host runs in a Flatpak or a Snap, every process of that app. A host
// that plays through helper processes of its own (a browser engine's audio process) leaves them out
// with it, those it starts later too: whether a process descends from the host is decided when it is
// asked, by its parent chain, and a process whose PID the host had once is told apart from the host
// by its start time.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/apps/proc_reader.h"
#include "util/expected.h"

namespace tavrin::apps {

// The host as it was when tavrin started.
struct HostIdentity {
    pid_t pid = 0;
    unsigned long long startTime = 0;         // clock ticks since boot, from /proc/PID/stat
    std::optional<std::string> flatpakAppId;  // [Application] name= of the .flatpak-info at its root
    std::optional<std::string> snapName;  // from its snap.NAME.APP cgroup, else its /snap/NAME/ executable
};

// The host of `self`: its parent. An error text when the parent has ended already and `self` was
// handed to the init process (PID 1 or none), whose descendants are every process there is.
Expected<HostIdentity, std::string> readHostIdentity(const ProcReader& proc, pid_t self);

// The snap a cgroup path names: "snap.NAME.APP-....scope" (or ".service") gives NAME.
std::optional<std::string> snapOfCgroup(std::string_view cgroupPath);

class HostFamily {
  public:
    HostFamily(HostIdentity host, std::string procRoot = "/proc");

    const HostIdentity& host() const { return host_; }

    // Whether the process with this PID (in the namespace of the /proc read) is the host's. Safe from
    // any thread; what was found is kept while the PID names the same process (same start time),
    // so that a question costs one read of /proc.
    bool contains(pid_t pid);

  private:
    bool descends(pid_t pid, ProcStat stat) const;
    bool inHostSandbox(pid_t pid) const;

    const HostIdentity host_;
    const ProcReader proc_;
    std::mutex mutex_;
    // Kept as found: a descendant asked about once stays one after its parent ends.
    struct Known {
        unsigned long long startTime = 0;
        bool member = false;
    };
    std::map<pid_t, Known> known_;
};

}  // namespace tavrin::apps
