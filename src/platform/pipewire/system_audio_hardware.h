#pragma once

// The audio hardware the tavrin binary uses: the PipeWire backend.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/audio_hardware.h"

namespace tavrin {

// The system's audio hardware also knows what its clients call themselves.
class SystemAudioHardware : public hal::AudioHardware {
  public:
    // The application name that the PID's audio client announced, if any.
    virtual std::optional<std::string> clientApplicationName(pid_t pid) = 0;
};

// Never fails: without a reachable audio server every call answers quickly with a non-zero status.
std::unique_ptr<SystemAudioHardware> makeSystemAudioHardware();

}  // namespace tavrin
