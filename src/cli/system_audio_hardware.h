#pragma once

// The audio hardware the tavrin binary uses: the audio hardware interface over the audio system's
// backend. Each backend lives in its own folder under src/platform and exposes one entry
// (core/audio_backend_table.h); the table here lists them, one line each, and the choice among
// them names none. Adding a backend is its folder and its line in the table.

#include <memory>

#include "core/backend_audio_hardware.h"

namespace tavrin {

// Never fails: without a reachable audio server every call answers quickly with a non-zero status.
// TAVRIN_AUDIO_BACKEND forces a backend by its name; otherwise the table's rule picks the one
// whose server carries the desktop's audio.
std::unique_ptr<BackendAudioHardware> makeSystemAudioHardware();

// A backend may run this executable again as a helper of its own (PipeWire's stream target guard,
// which puts stream targets back after a crash). Runs it, and does not return, when this process
// is one; returns at once otherwise.
void runAudioBackendHelperIfAsked(const char* argv0);

}  // namespace tavrin
