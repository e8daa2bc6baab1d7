/*
 * Binds the system's audio hardware interface to its one concrete backend, the PipeWire one.
 */
#include "platform/pipewire/system_audio_hardware.h"

#include "platform/pipewire/pipewire_audio_hardware.h"

namespace tavrin {

std::unique_ptr<SystemAudioHardware> makeSystemAudioHardware() {
    return std::make_unique<pipewire::PipeWireAudioHardware>();
}

}  // namespace tavrin
