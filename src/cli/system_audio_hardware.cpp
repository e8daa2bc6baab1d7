#include "cli/system_audio_hardware.h"

#include <cstdlib>

#include "core/automatic_audio_backend.h"
#include "platform/pipewire/pipewire_backend.h"
#include "platform/pulseaudio/pulseaudio_backend.h"

namespace tavrin {

namespace {

// Forces one backend by its name or an alias ("pipewire", "pulse"); unset or empty: chosen by the
// table's rule.
constexpr const char* kBackendVariable = "TAVRIN_AUDIO_BACKEND";

// In order of preference: an earlier backend is taken over a later one that is as sure.
AudioBackendTable backendTable() {
    return {
        pipewire::backendEntry(),
        pulseaudio::backendEntry(),
    };
}

}  // namespace

std::unique_ptr<BackendAudioHardware> makeSystemAudioHardware() {
    const char* forced = std::getenv(kBackendVariable);
    return std::make_unique<BackendAudioHardware>(
        selectAudioBackend(backendTable(), forced != nullptr ? forced : ""));
}

void runAudioBackendHelperIfAsked(const char* argv0) {
    for (const AudioBackendEntry& entry : backendTable()) {
        if (entry.runHelperIfAsked) {
            entry.runHelperIfAsked(argv0);
        }
    }
}

}  // namespace tavrin
