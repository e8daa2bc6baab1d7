#pragma once

// The running-applications service as a table of PIDs, for tests: applications, parents and an
// optional responsible-process map, with a count of the look-ups made.

#include <map>
#include <optional>

#include "core/running_applications.h"

namespace tavrin::testing {

class RunningApplicationTable : public RunningApplications {
  public:
    // A regular application under `pid`.
    RunningApplicationTable& addRegular(pid_t pid, std::optional<std::string> bundleId,
                                        std::optional<std::string> name,
                                        std::optional<std::string> bundleURL = std::nullopt);
    // A process the desktop knows but that owns nothing.
    RunningApplicationTable& addPlain(pid_t pid, std::optional<std::string> name);
    RunningApplicationTable& setParent(pid_t pid, pid_t parent);
    // Makes the responsible-process function available, answering from this map (unknown PIDs
    // answer themselves).
    RunningApplicationTable& setResponsible(pid_t pid, pid_t responsible);

    std::optional<RunningApplication> runningApplication(pid_t pid) override;
    // The first regular application added with that identifier.
    std::optional<RunningApplication> applicationWithBundleIdentifier(const std::string& bundleId) override;
    std::optional<pid_t> parentProcessID(pid_t pid) override;
    ResponsiblePIDFunction lookUpResponsiblePIDFunction() override;

    int responsibleLookUps() const { return responsibleLookUps_; }
    int parentQueries() const { return parentQueries_; }

  private:
    std::map<pid_t, RunningApplication> applications_;
    std::map<pid_t, pid_t> parents_;
    std::optional<std::map<pid_t, pid_t>> responsible_;
    int responsibleLookUps_ = 0;
    int parentQueries_ = 0;
};

}  // namespace tavrin::testing
