#pragma once

// The running-applications service: what the desktop knows about a process (is it an application
// the user launched, under which identifier and name), its parent in the process tree, and the
// system's responsible-process function where one exists. The lister reaches processes only
// through this interface; the binary uses the Linux implementation, tests a table of PIDs.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tavrin {

// How an application takes part in the desktop; only regular applications own other processes.
enum class ActivationPolicy {
    regular,     // an application the user launched from an installed, visible entry
    prohibited,  // a plain process
};

struct RunningApplication {
    pid_t processIdentifier = 0;
    ActivationPolicy activationPolicy = ActivationPolicy::prohibited;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    // The file that describes the application (a path), when there is one.
    std::optional<std::string> bundleURL;
};

// Takes a PID and gives the PID of the process responsible for it.
using ResponsiblePIDFunction = std::function<pid_t(pid_t)>;

class RunningApplications {
  public:
    virtual ~RunningApplications() = default;

    // The application running under this PID, or none.
    virtual std::optional<RunningApplication> runningApplication(pid_t pid) = 0;

    // The installed application with this bundle identifier, as a process of it would be known
    // (processIdentifier 0); none when no such application is installed.
    virtual std::optional<RunningApplication> applicationWithBundleIdentifier(const std::string&) {
        return std::nullopt;
    }

    // The parent PID from the kernel's record of the process; none when the record cannot be read
    // (the process no longer exists).
    virtual std::optional<pid_t> parentProcessID(pid_t pid) = 0;

    // Looks up the system's responsible-process function; an empty function when the system has none.
    virtual ResponsiblePIDFunction lookUpResponsiblePIDFunction() = 0;
};

}  // namespace tavrin
