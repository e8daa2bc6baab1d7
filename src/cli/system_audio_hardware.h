#pragma once

// The audio hardware the tavrin binary uses: the audio hardware interface over the audio system's
// backend. Each backend lives in its own folder under src/platform; this is where one is picked.

#include <memory>

#include "core/backend_audio_hardware.h"

namespace tavrin {

// Never fails: without a reachable audio server every call answers quickly with a non-zero status.
std::unique_ptr<BackendAudioHardware> makeSystemAudioHardware();

// A backend may run this executable again as a helper of its own (PipeWire's stream target guard,
// which puts stream targets back after a crash). Runs it, and does not return, when this process
// is one; returns at once otherwise.
void runAudioBackendHelperIfAsked(const char* argv0);

}  // namespace tavrin
