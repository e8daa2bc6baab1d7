/*
 * Answers a recorder's questions about who plays audio through a PulseAudio server, and opens
 * captures of it. The queries and openCapture() first go through server(), which hands back the
 * live connection, makes a new one or yields null; null becomes a noServer error carrying the last
 * connection failure. The answers are then read from the server's mirror under its main loop's
 * lock, with no round trip. Open captures are tracked by address in a set with its own mutex,
 * because a lost connection may only be replaced once that set is empty. backendEntry() at the end
 * makes all this selectable as a backend.
 */
#include "platform/pulseaudio/pulseaudio_backend.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/tracked_capture.h"
#include "output/tavrin_logger.h"
#include "platform/pulseaudio/pulse_capture.h"
#include "platform/pulseaudio/pulse_library.h"
#include "platform/pulseaudio/pulse_mute_guard.h"
#include "platform/pulseaudio/pulse_server.h"
#include "platform/pulseaudio/pulse_timeouts.h"

namespace tavrin::pulseaudio {

namespace {

constexpr const char* kNoEchoCancelYet = "the PulseAudio backend does not cancel the microphone's echo yet";

// The reason follows after a colon only when there is one, so an empty reason leaves no dangling
// ": " at the end of the message.
Error noPulseServer(const std::string& reason) {
    return {Error::Code::noServer,
            "no PulseAudio server answers" + (reason.empty() ? std::string() : ": " + reason)};
}

// Asks by really connecting, with failure reports turned off because a machine without this server
// is an ordinary outcome. On success the backend is handed over together with its open connection,
// so whoever uses it need not connect again.
BackendProbe probePulseAudio() {
    auto backend = std::make_unique<PulseAudioBackend>(false);
    if (!backend->connect()) {
        return {};
    }
    const auto answer = backend->onPipeWire() ? BackendProbe::Answer::layer : BackendProbe::Answer::certain;
    return {answer, std::move(backend)};
}

// Fills in what `process` does not know yet of its application from one of its streams and the
// client the stream came from (none when unknown). The client's word comes first: a sandboxed
// client's identifier is the sandbox's, which the application cannot change, and a stream's own
// properties are only what the application says of it, which fills in where the client says
// nothing.
void takeApplication(BackendProcess& process, const PulseClient* owner, const PulseSinkInput& input) {
    // Called once per stream of the same process, so the first stream to supply a value settles it
    // and later ones only fill gaps. Identifier and name are settled separately: one can come from
    // the client and the other from the stream.
    if (!process.bundleId) {
        process.bundleId =
            owner != nullptr && owner->applicationId ? owner->applicationId : input.applicationId;
    }
    if (!process.applicationName) {
        process.applicationName =
            owner != nullptr && owner->applicationName ? owner->applicationName : input.applicationName;
    }
}

}  // namespace

PulseAudioBackend::PulseAudioBackend(bool reportFailures)
    : reconnect_(kTimeouts.reconnect), reportFailures_(reportFailures) {}

// Defined here because the header only forward-declares PulseServer, and destroying the unique_ptr
// to it needs the complete type.
PulseAudioBackend::~PulseAudioBackend() = default;

PulseServer* PulseAudioBackend::server() {
    if (server_) {
        // The lock's scope ends with this block, before server_ can be reset further down: the
        // loop must not be destroyed while its lock is held.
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
    auto server = reconnect_.attempt<PulseServer>(
        [this]() -> Expected<std::unique_ptr<PulseServer>, std::string> {
            // If the attempt then fails, server_ stays null, and sampleRate() and onPipeWire()
            // fall back to their answers for an unconnected backend.
            server_.reset();  // what is left of the lost connection goes before another is made
            auto made = std::make_unique<PulseServer>();
            if (auto opened = made->open("tavrin", kTimeouts.server); !opened) {
                return unexpected(std::move(opened).error());
            }
            return made;
        },
        reportFailures_);
    if (!server) {
        return nullptr;
    }
    server_ = std::move(server);
    return server_.get();
}

// The capture is already destroyed when this runs, so the pointer serves only as a key and must
// not be dereferenced.
void PulseAudioBackend::forget(PulseCapture* capture) {
    std::lock_guard lock(capturesMutex_);
    captures_.erase(capture);
}

Expected<void, Error> PulseAudioBackend::connect() {
    if (server() == nullptr) {
        return unexpected(noPulseServer(reconnect_.lastError()));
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
        return unexpected(noPulseServer(reconnect_.lastError()));
    }
    MainloopLock lock(current->loop());
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    for (const auto& [index, input] : current->sinkInputs()) {
        const pid_t pid = current->ownerOf(input);
        // Leaves out streams whose process is unknown (0), which clientsWithoutProcess() reports
        // instead, and this process's own. A process with several streams is listed once.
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
        return unexpected(noPulseServer(reconnect_.lastError()));
    }
    MainloopLock lock(current->loop());
    std::optional<BackendProcess> found;
    for (const auto& [index, input] : current->sinkInputs()) {
        // Our own PID matches no stream, in line with processes(), and so ends as noObject.
        if (pid == ::getpid() || current->ownerOf(input) != pid) {
            continue;
        }
        if (!found) {
            found = BackendProcess{pid, false, std::nullopt, std::nullopt};
        }
        // One running stream is enough: a process with one corked and one uncorked stream counts
        // as playing.
        found->playing = found->playing || !input.corked;
        const auto client = current->clients().find(input.client);
        const PulseClient* owner = client != current->clients().end() ? &client->second : nullptr;
        takeApplication(*found, owner, input);
    }
    if (!found) {
        return unexpected(Error{Error::Code::noObject, "PID " + std::to_string(pid) + " plays no audio"});
    }
    return *found;
}

Expected<std::vector<BackendProcess>, Error> PulseAudioBackend::clientsWithoutProcess() {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(reconnect_.lastError()));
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
        // Streams without a known client each get an entry of their own, since nothing shows that
        // they belong together. Two streams of client 7 and one without a client give two entries.
        // The reference into the vector holds only until the next emplace_back, so it is not kept
        // beyond this pass.
        BackendProcess& process = owner != nullptr ? byClient[input.client] : loose.emplace_back();
        process.playing = process.playing || !input.corked;
        takeApplication(process, owner, input);
    }
    for (auto& [index, process] : byClient) {
        loose.push_back(std::move(process));
    }
    return loose;
}

Expected<std::vector<BackendMicrophone>, Error> PulseAudioBackend::microphones() {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(reconnect_.lastError()));
    }
    MainloopLock lock(current->loop());
    // Sinks' monitors are sources too, but carry what is played, not what a microphone hears.
    std::vector<BackendMicrophone> inputs;
    for (const auto& [index, source] : current->sources()) {
        if (!source.monitor && !source.name.empty()) {
            // When the server names a monitor as its default source, no entry is marked as the
            // default, as monitors are filtered out above.
            inputs.push_back({source.name, source.description, source.name == current->defaultSourceName()});
        }
    }
    return inputs;
}

Expected<std::unique_ptr<BackendCapture>, Error> PulseAudioBackend::openCapture(
    const CaptureRequest& request) {
    PulseServer* current = server();
    if (current == nullptr) {
        return unexpected(noPulseServer(reconnect_.lastError()));
    }
    if (request.microphone && request.microphone->echoCancel) {
        logger()->error("Failed to create the capture", {{"error", kNoEchoCancelYet}});
        return unexpected(Error{Error::Code::unsupported, kNoEchoCancelYet});
    }
    PulseCapture::Settings settings;
    settings.name = request.name.empty() ? "tavrin-aggregate-device" : request.name;
    settings.uid = request.uid;
    settings.selection = request.selection;
    settings.applicationOf = request.applicationOf;
    settings.channels = request.channels;
    settings.microphone = request.microphone;
    {
        MainloopLock lock(current->loop());
        // Read once here: the capture keeps this rate in its settings even if the default sink
        // changes before it opens.
        settings.rate = current->rate();
    }
    auto capture = std::make_unique<PulseCapture>(*current);
    if (auto opened = capture->open(settings); !opened) {
        logger()->error("Failed to create the capture", {{"error", opened.error()}});
        return unexpected(Error{Error::Code::failed, opened.error()});
    }
    // Kept as the key for captures_, because ownership moves into the TrackedCapture below.
    PulseCapture* opened = capture.get();
    {
        std::lock_guard lock(capturesMutex_);
        captures_.insert(opened);
    }
    // While a capture is open the connection it records through is not replaced: it is forgotten
    // once it has closed.
    return std::unique_ptr<BackendCapture>(std::make_unique<TrackedCapture>(
        std::move(capture), [this, opened](std::unique_ptr<BackendCapture> closing) {
            closing.reset();  // stops the I/O thread, gives muted streams back
            // Must come after the reset: once the set is empty, server() may destroy a lost
            // PulseServer that the closing capture was built on. The callback also uses this
            // backend, which therefore has to outlive its captures.
            forget(opened);
        }));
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
                // An empty string means that the library loaded.
                auto loaded = loadLibpulse();
                return loaded ? std::string() : loaded.error().message;
            },
    };
}

}  // namespace tavrin::pulseaudio
