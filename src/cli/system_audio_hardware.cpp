#include "cli/system_audio_hardware.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "output/tavrin_logger.h"
#include "platform/pipewire/pipewire_backend.h"
#include "platform/pulseaudio/pulseaudio_backend.h"

namespace tavrin {

namespace {

// TAVRIN_AUDIO_BACKEND forces one backend: "pipewire" or "pulse". Unset (or empty): chosen below.
constexpr const char* kBackendVariable = "TAVRIN_AUDIO_BACKEND";
// After neither server answered, how long calls fail at once before both are asked again.
constexpr std::chrono::seconds kRetryAfter{1};

std::string noServerMessage() {
    return "no audio server (PipeWire or PulseAudio) could be reached";
}

// Whether a PipeWire server could be there at all: its socket exists. Asking a PipeWire backend
// that finds no socket would log a failure even where PulseAudio serves the run.
bool pipeWireSocketExists() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (name.front() != '/') {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (dir == nullptr || *dir == '\0') {
            dir = std::getenv("XDG_RUNTIME_DIR");
        }
        if (dir == nullptr || *dir == '\0') {
            return true;  // the library knows other places: let it look
        }
        name = std::string(dir) + "/" + name;
    }
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Picks the audio system's backend on first use: PipeWire when its server answers and carries
// audio, else PulseAudio when its server answers. A PipeWire server carries the audio when it has
// a sink, when pipewire-pulse serves the PulseAudio clients, or when no other PulseAudio server
// answers; a PipeWire that runs beside a real PulseAudio (as for screen sharing on PulseAudio
// systems) does not, and capturing from it would give silence. Until one answers every call fails with the
// reason, and both are asked again a moment later (a watch finds a server that starts later).
class AutomaticBackend : public AudioBackend {
  public:
    Expected<void, BackendError> connect() override {
        AudioBackend* backend = chosen();
        if (backend == nullptr) {
            return unexpected(BackendError{BackendError::Code::noServer, noServerMessage()});
        }
        return backend->connect();
    }
    std::uint32_t sampleRate() const override { return chosen_ ? chosen_->sampleRate() : kDefaultSampleRate; }
    Expected<std::vector<pid_t>, BackendError> processes() override {
        AudioBackend* backend = chosen();
        if (backend == nullptr) {
            return unexpected(BackendError{BackendError::Code::noServer, noServerMessage()});
        }
        return backend->processes();
    }
    Expected<BackendProcess, BackendError> describe(pid_t pid) override {
        AudioBackend* backend = chosen();
        if (backend == nullptr) {
            return unexpected(BackendError{BackendError::Code::noServer, noServerMessage()});
        }
        return backend->describe(pid);
    }
    Expected<std::unique_ptr<BackendCapture>, BackendError> openCapture(
        const CaptureRequest& request) override {
        AudioBackend* backend = chosen();
        if (backend == nullptr) {
            return unexpected(BackendError{BackendError::Code::noServer, noServerMessage()});
        }
        return backend->openCapture(request);
    }

  private:
    AudioBackend* chosen() {
        if (chosen_) {
            return chosen_.get();
        }
        const auto now = std::chrono::steady_clock::now();
        if (failedAt_ && now - *failedAt_ < kRetryAfter) {
            return nullptr;
        }
        std::unique_ptr<pipewire::PipeWireBackend> pipewire;
        if (pipeWireSocketExists()) {
            pipewire = std::make_unique<pipewire::PipeWireBackend>();
            if (!pipewire->connect()) {
                pipewire.reset();
            }
        }
        if (pipewire && pipewire->hasSink()) {
            // A PipeWire server with a sink plays the desktop's audio: PulseAudio (and its
            // library) is not even asked.
            logger()->debug("Audio backend", {{"backend", "pipewire"}});
            chosen_ = std::move(pipewire);
            return chosen_.get();
        }
        auto pulse = std::make_unique<pulseaudio::PulseAudioBackend>(false);
        const bool pulseAnswers = static_cast<bool>(pulse->connect());
        if (pipewire && (!pulseAnswers || pulse->onPipeWire())) {
            logger()->debug("Audio backend", {{"backend", "pipewire"}});
            chosen_ = std::move(pipewire);
        } else if (pulseAnswers) {
            logger()->debug(
                "Audio backend",
                {{"backend", "pulseaudio"},
                 {"reason", pipewire ? "the PipeWire server carries no audio: PulseAudio serves it"
                                     : "no PipeWire server answers"}});
            chosen_ = std::move(pulse);
        } else {
            if (!failedAt_) {
                logger()->error("Failed to connect to the audio server", {{"error", noServerMessage()}});
            }
            failedAt_ = std::chrono::steady_clock::now();
        }
        return chosen_.get();
    }

    std::unique_ptr<AudioBackend> chosen_;
    std::optional<std::chrono::steady_clock::time_point> failedAt_;
};

}  // namespace

std::unique_ptr<BackendAudioHardware> makeSystemAudioHardware() {
    const char* forced = std::getenv(kBackendVariable);
    const std::string choice = forced != nullptr ? forced : "";
    if (choice == "pipewire") {
        logger()->debug("Audio backend", {{"backend", "pipewire"}, {"reason", "TAVRIN_AUDIO_BACKEND"}});
        return std::make_unique<BackendAudioHardware>(std::make_unique<pipewire::PipeWireBackend>());
    }
    if (choice == "pulse" || choice == "pulseaudio") {
        logger()->debug("Audio backend", {{"backend", "pulseaudio"}, {"reason", "TAVRIN_AUDIO_BACKEND"}});
        return std::make_unique<BackendAudioHardware>(std::make_unique<pulseaudio::PulseAudioBackend>());
    }
    if (!choice.empty()) {
        logger()->error("Unknown audio backend, choosing one by itself",
                        {{"TAVRIN_AUDIO_BACKEND", choice}, {"known", "pipewire, pulse"}});
    }
    return std::make_unique<BackendAudioHardware>(std::make_unique<AutomaticBackend>());
}

void runAudioBackendHelperIfAsked(const char* argv0) {
    pipewire::runHelperIfAsked(argv0);
    pulseaudio::runHelperIfAsked(argv0);
}

}  // namespace tavrin
