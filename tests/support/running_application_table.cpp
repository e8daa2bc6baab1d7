/*
 * Answers the running-application queries from maps that a test fills through chainable setters.
 * The maps for applications, parents and responsible processes are independent: adding an
 * application gives it no parent, and a PID can have a parent without being an application.
 */
#include "support/running_application_table.h"

namespace tavrin::testing {

RunningApplicationTable& RunningApplicationTable::addRegular(pid_t pid, std::optional<std::string> bundleId,
                                                             std::optional<std::string> name,
                                                             std::optional<std::string> bundleURL) {
    // Assigned by PID, so adding the same PID again replaces the earlier entry, a plain one
    // included.
    applications_[pid] = RunningApplication{pid, ActivationPolicy::regular, std::move(bundleId),
                                            std::move(name), std::move(bundleURL)};
    return *this;
}

RunningApplicationTable& RunningApplicationTable::addPlain(pid_t pid, std::optional<std::string> name) {
    applications_[pid] =
        RunningApplication{pid, ActivationPolicy::prohibited, std::nullopt, std::move(name), std::nullopt};
    return *this;
}

RunningApplicationTable& RunningApplicationTable::setParent(pid_t pid, pid_t parent) {
    parents_[pid] = parent;
    return *this;
}

// The first call creates the map, and its existence is what makes lookUpResponsiblePIDFunction()
// return a callable function.
RunningApplicationTable& RunningApplicationTable::setResponsible(pid_t pid, pid_t responsible) {
    if (!responsible_) {
        responsible_.emplace();
    }
    (*responsible_)[pid] = responsible;
    return *this;
}

std::optional<RunningApplication> RunningApplicationTable::runningApplication(pid_t pid) {
    const auto found = applications_.find(pid);
    if (found == applications_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Goes through the map in PID order, so of two regular applications with the same identifier the
// lower PID answers, whichever was added first. One without an identifier does not match.
std::optional<RunningApplication> RunningApplicationTable::applicationWithBundleIdentifier(
    const std::string& bundleId) {
    for (const auto& [pid, application] : applications_) {
        if (application.activationPolicy == ActivationPolicy::regular &&
            application.bundleIdentifier == bundleId) {
            RunningApplication installed = application;
            // Changed in the copy only; the table's entry keeps its PID.
            installed.processIdentifier = 0;
            return installed;
        }
    }
    return std::nullopt;
}

std::optional<pid_t> RunningApplicationTable::parentProcessID(pid_t pid) {
    // Counted before the search, so queries for unknown PIDs count too.
    ++parentQueries_;
    const auto found = parents_.find(pid);
    if (found == parents_.end()) {
        return std::nullopt;
    }
    return found->second;
}

ResponsiblePIDFunction RunningApplicationTable::lookUpResponsiblePIDFunction() {
    ++responsibleLookUps_;
    if (!responsible_) {
        return {};
    }
    // The function holds a copy of the map: it stays usable after the table is gone, and does not
    // see PIDs set after this look-up.
    return [map = *responsible_](pid_t pid) {
        const auto found = map.find(pid);
        return found == map.end() ? pid : found->second;
    };
}

}  // namespace tavrin::testing
