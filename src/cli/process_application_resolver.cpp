/*
 * Answers from a cache keyed by process ID and asks the lister only when the ID is new or its
 * start time has changed. The mutex is held during the lookup too, so concurrent questions wait
 * for each other.
 */
#include "cli/process_application_resolver.h"

#include <unistd.h>

namespace tavrin {

namespace {

// More processes than this have been asked about: what is known is learnt again.
constexpr std::size_t kKnownLimit = 4096;

}  // namespace

ProcessApplicationResolver::ProcessApplicationResolver(hal::AudioHardware& hardware)
    : applications_(apps::LinuxRunningApplications::optionsFromEnvironment()),
      lister_(hardware, applications_) {}

std::optional<std::string> ProcessApplicationResolver::applicationOf(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto stat = proc_.stat(pid);
    if (!stat) {
        known_.erase(pid);
        return std::nullopt;
    }
    // Process IDs are reused: the same number with another start time is another process, whose
    // answer replaces the old one below.
    if (auto known = known_.find(pid); known != known_.end() && known->second.startTime == stat->startTime) {
        return known->second.application;
    }
    if (known_.size() >= kKnownLimit) {
        known_.clear();
    }
    Known learnt{stat->startTime, lister_.owningBundleIdentifier(pid)};
    return known_.insert_or_assign(pid, std::move(learnt)).first->second.application;
}

}  // namespace tavrin
