#include "platform/apps/host_family.h"

#include "platform/apps/linux_running_applications.h"

namespace tavrin::apps {

namespace {

// A parent chain longer than this is not followed further (the kernel allows far deeper ones, but
// no process tree of a desktop is).
constexpr int kLargestDepth = 1024;
// More processes than this have been asked about: what is known is learnt again.
constexpr std::size_t kKnownLimit = 4096;

std::optional<std::string> snapOf(const ProcReader& proc, pid_t pid) {
    if (const auto cgroup = proc.cgroup(pid)) {
        if (auto snap = snapOfCgroup(*cgroup)) {
            return snap;
        }
    }
    const auto executable = proc.executable(pid);
    return executable ? snapOfExecutable(*executable) : std::nullopt;
}

std::optional<std::string> flatpakOf(const ProcReader& proc, pid_t pid) {
    const auto info = proc.flatpakInfo(pid);
    return info ? flatpakApplicationId(*info) : std::nullopt;
}

}  // namespace

std::optional<std::string> snapOfCgroup(std::string_view cgroupPath) {
    while (!cgroupPath.empty()) {
        const auto slash = cgroupPath.find('/');
        const std::string_view component = cgroupPath.substr(0, slash);
        cgroupPath = slash == std::string_view::npos ? std::string_view{} : cgroupPath.substr(slash + 1);
        // A snap's processes run in snap.NAME.APP-....scope or snap.NAME.APP.service, whose
        // application ID is NAME_APP (a snap's name has no underscore).
        if (component.starts_with("snap.")) {
            if (auto id = applicationIdFromUnit(component)) {
                return id->substr(0, id->find('_'));
            }
        }
    }
    return std::nullopt;
}

Expected<HostIdentity, std::string> readHostIdentity(const ProcReader& proc, pid_t self) {
    const auto own = proc.stat(self);
    if (!own) {
        return unexpected(std::string("this process's own record cannot be read"));
    }
    // The init process takes on the children of a process that ended; a subreaper (a session's
    // service manager) would too, and cannot be told from a parent that is still there.
    if (own->parent <= 1) {
        return unexpected(std::string("the process that started tavrin has ended"));
    }
    const auto parent = proc.stat(own->parent);
    if (!parent) {
        return unexpected(std::string("the process that started tavrin has ended"));
    }
    HostIdentity host;
    host.pid = own->parent;
    host.startTime = parent->startTime;
    host.flatpakAppId = flatpakOf(proc, host.pid);
    host.snapName = snapOf(proc, host.pid);
    return host;
}

HostFamily::HostFamily(HostIdentity host, std::string procRoot)
    : host_(std::move(host)), proc_(std::move(procRoot)) {}

bool HostFamily::contains(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    const auto stat = proc_.stat(pid);
    if (!stat) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (auto known = known_.find(pid); known != known_.end() && known->second.startTime == stat->startTime) {
        return known->second.member;
    }
    if (known_.size() >= kKnownLimit) {
        known_.clear();
    }
    const bool member = descends(pid, *stat) || inHostSandbox(pid);
    known_.insert_or_assign(pid, Known{stat->startTime, member});
    return member;
}

bool HostFamily::descends(pid_t pid, ProcStat stat) const {
    for (int depth = 0; depth < kLargestDepth; ++depth) {
        if (pid == host_.pid) {
            return stat.startTime == host_.startTime;
        }
        // A parent starts no later than its child: a process older than the host, and every
        // ancestor of it, is none of the host's.
        if (stat.startTime < host_.startTime || stat.parent <= 0) {
            return false;
        }
        pid = stat.parent;
        const auto parent = proc_.stat(pid);
        if (!parent) {
            return false;
        }
        stat = *parent;
    }
    return false;
}

bool HostFamily::inHostSandbox(pid_t pid) const {
    if (host_.flatpakAppId && flatpakOf(proc_, pid) == host_.flatpakAppId) {
        return true;
    }
    return host_.snapName && snapOf(proc_, pid) == host_.snapName;
}

}  // namespace tavrin::apps
