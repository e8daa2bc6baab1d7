#pragma once

// The audio hardware the tavrin binary uses: the PipeWire backend.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/audio_hardware.h"

namespace tavrin {

// Never fails: without a reachable audio server every call answers quickly with a non-zero status.
std::unique_ptr<hal::AudioHardware> makeSystemAudioHardware();

// The application name that the PID's audio client announced, when `hardware` is the system's and
// knows one.
std::optional<std::string> clientApplicationName(hal::AudioHardware& hardware, pid_t pid);

}  // namespace tavrin
