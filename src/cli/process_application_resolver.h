#pragma once

// Which application a process belongs to, for captures that follow applications: the owner the
// process list gives it (the application it was launched as, else the first one up its parent
// chain), by bundle identifier. The audio backend asks from its own thread whenever a stream comes
// or changes; what a process was found to be is kept while it stays the same process (same start
// time), so that a question costs one read of /proc.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/audio_hardware.h"
#include "core/audio_process_lister.h"
#include "platform/apps/linux_running_applications.h"
#include "platform/apps/proc_reader.h"

namespace tavrin {

class ProcessApplicationResolver {
  public:
    // The desktop's entries come from this process's environment.
    explicit ProcessApplicationResolver(hal::AudioHardware& hardware);

    // Safe from any thread.
    std::optional<std::string> applicationOf(pid_t pid);

  private:
    struct Known {
        unsigned long long startTime = 0;
        std::optional<std::string> application;
    };

    std::mutex mutex_;
    apps::LinuxRunningApplications applications_;
    AudioProcessLister lister_;
    apps::ProcReader proc_;
    std::map<pid_t, Known> known_;
};

}  // namespace tavrin
