#pragma once

// The words behind a failed status. The audio hardware interface hands back a status alone; the
// layer under it (BackendAudioHardware, over a backend whose errors say what went wrong) leaves
// here, for the calling thread, what the failure was in the backend's own words, and the engine
// puts them beside the status wherever it reports the failure.

#include <optional>
#include <string>

#include "core/audio_hardware.h"
#include "output/message.h"

namespace tavrin {

class FailureReason {
  public:
    FailureReason() = delete;

    // The call now running on this thread fails with `status` for `reason`.
    static void set(hal::OSStatus status, std::string reason);
    // A call begins: no reason yet.
    static void clear();
    // The reason of the last call on this thread, when it failed with `status` and gave one.
    static std::optional<std::string> of(hal::OSStatus status);
};

// The context of a line that reports a failed status: "status", and "reason" when the layer below
// gave one.
LogContext statusContext(hal::OSStatus status);

}  // namespace tavrin
