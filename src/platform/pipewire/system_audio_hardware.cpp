#include "platform/pipewire/system_audio_hardware.h"

#include "platform/pipewire/pipewire_audio_hardware.h"

namespace tavrin {

std::unique_ptr<hal::AudioHardware> makeSystemAudioHardware() {
    return std::make_unique<pipewire::PipeWireAudioHardware>();
}

std::optional<std::string> clientApplicationName(hal::AudioHardware& hardware, pid_t pid) {
    auto* system = dynamic_cast<pipewire::PipeWireAudioHardware*>(&hardware);
    return system != nullptr ? system->clientApplicationName(pid) : std::nullopt;
}

}  // namespace tavrin
