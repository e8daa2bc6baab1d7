#include "cli/system_audio_hardware.h"

#include "platform/pipewire/pipewire_backend.h"

namespace tavrin {

namespace {

struct BackendEntry {
    std::unique_ptr<AudioBackend> (*make)();
    void (*runHelperIfAsked)(const char* argv0);
};

// The backends, in order of preference: the first whose server answers serves the run.
const BackendEntry kBackends[] = {
    {[]() -> std::unique_ptr<AudioBackend> { return std::make_unique<pipewire::PipeWireBackend>(); },
     &pipewire::runHelperIfAsked},
};

}  // namespace

std::unique_ptr<BackendAudioHardware> makeSystemAudioHardware() {
    // Without any server the first backend serves: every call fails quickly, with its reason.
    std::unique_ptr<AudioBackend> first;
    for (const BackendEntry& entry : kBackends) {
        auto backend = entry.make();
        if (backend->connect()) {
            return std::make_unique<BackendAudioHardware>(std::move(backend));
        }
        if (!first) {
            first = std::move(backend);
        }
    }
    return std::make_unique<BackendAudioHardware>(std::move(first));
}

void runAudioBackendHelperIfAsked(const char* argv0) {
    for (const BackendEntry& entry : kBackends) {
        entry.runHelperIfAsked(argv0);
    }
}

}  // namespace tavrin
