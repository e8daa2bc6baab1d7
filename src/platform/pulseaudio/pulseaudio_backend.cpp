#include "platform/pulseaudio/pulseaudio_backend.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "platform/pulseaudio/pulse_capture.h"
#include "platform/pulseaudio/pulse_library.h"
#include "platform/pulseaudio/pulse_mute_guard.h"
#include "platform/pulseaudio/pulse_server.h"
#include "platform/pulseaudio/pulse_timeouts.h"

namespace tavrin::pulseaudio {

namespace {

Error noPulseServer(const std::string& reason) {
    return {Error::Code::noServer,
            "no PulseAudio server answers" + (reason.empty() ? std::string() : ": " + reason)};
}

BackendProbe probePulseAudio() {
    auto backend = std::make_unique<PulseAudioBackend>(false);
    if (!backend->connect()) {
        return {};
    }
    const auto answer = backend->onPipeWire() ? BackendProbe::Answer::layer : BackendProbe::Answer::certain;
    return {answer, std::move(backend)};
}

}  // namespace

// A capture, and the backend's knowledge of it: while one is open the connection it records
// through is not replaced.
class PulseBackendCapture : public BackendCapture {
  public:
    PulseBackendCapture(PulseAudioBackend& backend, std::unique_ptr<PulseCapture> capture)
        : backend_(backend), capture_(std::move(capture)) {}
    ~PulseBackendCapture() override {
        capture_.reset();  // stops the I/O thread, gives muted streams back
        backend_.forget(this);
    }
    PulseBackendCapture(const PulseBackendCapture&) = delete;
    PulseBackendCapture& operator=(const PulseBackendCapture&) = delete;

    void setBufferFrames(std::uint32_t frames) override { capture_->setBufferFrames(frames); }
    std::uint32_t bufferFrames() const override { return capture_->bufferFrames(); }
    void setHostRate(std::uint32_t rate) override { capture_->setHostRate(rate); }
    bool isAlive() const override { return capture_->isAlive(); }
    void start(CaptureCallback callback, void* context) override { capture_->start(callback, context); }
    void stop() override { capture_->stop(); }

  private:
    PulseAudioBackend& backend_;
    std::unique_ptr<PulseCapture> capture_;
};

PulseAudioBackend::PulseAudioBackend(bool reportFailures)
    : reconnect_(kTimeouts.reconnect), reportFailures_(reportFailures) {}

PulseAudioBackend::~PulseAudioBackend() = default;

PulseServer* PulseAudioBackend::server() {
    if (server_) {
        MainloopLock lock(server_->loop());
        if (server_->isConnected()) {
            return server_.get();
        }
    }
    {
        std::lock_guard lock(capturesMutex_);
        if (server_ && !captures_.empty()) {
            return nullptr;  // the captures of the lost connection end with it
        }
    }
    if (!reconnect_.mayAttempt()) {
        return nullptr;
    }
    server_.reset();
    auto server = std::make_unique<PulseServer>();
    if (auto opened = server->open("tavrin", kTimeouts.server); !opened) {
        if (reconnect_.failed() && (reportFailures_ || reconnect_.everConnected())) {
            logger()->error(texts::kNoAudioServer, {{"error", opened.error()}});
        }
        lastError_ = opened.error();
        return nullptr;
    }
    if (reconnect_.succeeded()) {
        logger()->info("Connected to the audio server again");
    }
    server_ = std::move(server);
    return server_.get();
}

void PulseAudioBackend::forget(PulseBackendCapture* capture) {
    std::lock_guard lock(capturesMutex_);
    captures_.erase(capture);
}

Expected<void, Error> PulseAudioBackend::connect() {
    if (server() == nullptr) {
        return unexpected(noPulseServer(lastError_));
    }
    return {};
}

std::uint32_t PulseAudioBackend::sampleRate() const {
    if (!server_) {
        return kDefaultSampleRate;
    }
    MainloopLock lock(server_->loop());
    return server_->rate();
}

bool PulseAudioBackend::onPipeWire() const {
    if (!server_) {
        return false;
    }
    MainloopLock lock(server_->loop());
    return server_->isConnected() && server_->serverName().find("PipeWire") != std::string::npos;
}

Expected<std::vector<pid_t>, Error> PulseAudioBackend::processes() {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(lastError_));
    }
    MainloopLock lock(current->loop());
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    for (const auto& [index, input] : current->sinkInputs()) {
        const pid_t pid = current->ownerOf(input);
        if (pid > 0 && pid != self && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

Expected<BackendProcess, Error> PulseAudioBackend::describe(pid_t pid) {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(lastError_));
    }
    MainloopLock lock(current->loop());
    std::optional<BackendProcess> found;
    for (const auto& [index, input] : current->sinkInputs()) {
        if (pid == ::getpid() || current->ownerOf(input) != pid) {
            continue;
        }
        if (!found) {
            found = BackendProcess{pid, false, std::nullopt, std::nullopt};
        }
        found->playing = found->playing || !input.corked;
        const auto client = current->clients().find(input.client);
        const PulseClient* owner = client != current->clients().end() ? &client->second : nullptr;
        if (!found->bundleId) {
            found->bundleId = input.applicationId ? input.applicationId
                              : owner             ? owner->applicationId
                                                  : std::nullopt;
        }
        if (!found->applicationName) {
            found->applicationName =
                owner && owner->applicationName ? owner->applicationName : input.applicationName;
        }
    }
    if (!found) {
        return unexpected(Error{Error::Code::noObject, "PID " + std::to_string(pid) + " plays no audio"});
    }
    return *found;
}

Expected<std::vector<BackendProcess>, Error> PulseAudioBackend::clientsWithoutProcess() {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(lastError_));
    }
    MainloopLock lock(current->loop());
    // One entry per client (or per stream without a client) that plays through a stream.
    std::map<std::uint32_t, BackendProcess> byClient;
    std::vector<BackendProcess> loose;
    for (const auto& [index, input] : current->sinkInputs()) {
        if (current->ownerOf(input) != 0) {
            continue;
        }
        const auto client = current->clients().find(input.client);
        const PulseClient* owner = client != current->clients().end() ? &client->second : nullptr;
        BackendProcess& process = owner != nullptr ? byClient[input.client] : loose.emplace_back();
        process.playing = process.playing || !input.corked;
        if (!process.bundleId) {
            process.bundleId =
                owner != nullptr && owner->applicationId ? owner->applicationId : input.applicationId;
        }
        if (!process.applicationName) {
            process.applicationName =
                owner != nullptr && owner->applicationName ? owner->applicationName : input.applicationName;
        }
    }
    for (auto& [index, process] : byClient) {
        loose.push_back(std::move(process));
    }
    return loose;
}

Expected<std::unique_ptr<BackendCapture>, Error> PulseAudioBackend::openCapture(
    const CaptureRequest& request) {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(lastError_));
    }
    PulseCapture::Settings settings;
    settings.name = request.name.empty() ? "tavrin-aggregate-device" : request.name;
    settings.uid = request.uid;
    settings.selection = request.selection;
    settings.applicationOf = request.applicationOf;
    settings.channels = request.channels;
    {
        MainloopLock lock(current->loop());
        settings.rate = current->rate();
    }
    auto capture = std::make_unique<PulseCapture>(*current);
    if (auto opened = capture->open(settings); !opened) {
        logger()->error("Failed to create the capture", {{"error", opened.error()}});
        return unexpected(Error{Error::Code::failed, opened.error()});
    }
    auto wrapped = std::make_unique<PulseBackendCapture>(*this, std::move(capture));
    {
        std::lock_guard lock(capturesMutex_);
        captures_.insert(wrapped.get());
    }
    return std::unique_ptr<BackendCapture>(std::move(wrapped));
}

void runHelperIfAsked(const char* argv0) {
    if (isMuteGuardProcess(argv0)) {
        runMuteGuard();
    }
}

AudioBackendEntry backendEntry() {
    return {
        .name = "pulseaudio",
        .aliases = {"pulse"},
        .serverName = "PulseAudio",
        .probe = probePulseAudio,
        .make = [] { return std::make_unique<PulseAudioBackend>(); },
        .runHelperIfAsked = runHelperIfAsked,
        .libraryError =
            [] {
                auto loaded = loadLibpulse();
                return loaded ? std::string() : loaded.error().message;
            },
    };
}

}  // namespace tavrin::pulseaudio
