#pragma once

// The audio hardware the tavrin binary uses: the PipeWire backend.

#include <memory>

#include "core/audio_hardware.h"

namespace tavrin {

// Never fails: without a reachable audio server every call answers quickly with a non-zero status.
std::unique_ptr<hal::AudioHardware> makeSystemAudioHardware();

}  // namespace tavrin
