#include "platform/pipewire/pipewire_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/echo_canceller.h"
#include "core/tracked_capture.h"
#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "platform/pipewire/backend_timeouts.h"
#include "platform/pipewire/pipewire_capture_stream.h"
#include "platform/pipewire/pipewire_graph.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/pipewire/stream_target_guard.h"

namespace tavrin::pipewire {

namespace {

Error noServer() {
    return {Error::Code::noServer, "no PipeWire server answers"};
}

// Whether a PipeWire server could be there at all: its socket exists. A probe that connected
// without one would log a failure even where another backend serves the run.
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

BackendProbe probePipeWire() {
    // Without the library there is no PipeWire backend: quietly, since the PulseAudio one may serve
    // the run, and the message that no server answered names it.
    if (!pipeWireSocketExists() || !loadLibpipewire()) {
        return {};
    }
    auto backend = std::make_unique<PipeWireBackend>();
    if (!backend->connect()) {
        return {};
    }
    const auto answer = backend->hasSink() ? BackendProbe::Answer::certain : BackendProbe::Answer::weak;
    return {answer, std::move(backend)};
}

}  // namespace

PipeWireBackend::PipeWireBackend() : reconnect_(kTimeouts.reconnect) {}

PipeWireBackend::~PipeWireBackend() = default;

PipeWireGraph* PipeWireBackend::graph() {
    if (graph_ && graph_->isConnected()) {
        return graph_.get();
    }
    // A capture that lost the server ends with it; the graph it was linked through is not replaced
    // under it.
    {
        std::lock_guard lock(capturesMutex_);
        if (graph_ && !captures_.empty()) {
            return nullptr;
        }
    }
    // After a failed attempt, calls fail at once for a while instead of each waiting again; a
    // long-running command (the watch) connects again once the server is back.
    auto graph =
        reconnect_.attempt<PipeWireGraph>([this]() -> Expected<std::unique_ptr<PipeWireGraph>, std::string> {
            auto made = std::make_unique<PipeWireGraph>();
            made->setOnConnectionLost([this](const std::string& reason) { onGraphLost(reason); });
            if (auto opened = made->open(kTimeouts.server); !opened) {
                return unexpected(std::move(opened).error());
            }
            return made;
        });
    if (!graph) {
        return nullptr;
    }
    graph_ = std::move(graph);
    return graph_.get();
}

void PipeWireBackend::onGraphLost(const std::string& reason) {
    std::lock_guard lock(capturesMutex_);
    for (PipeWireCaptureStream* capture : captures_) {
        // Without the graph's connection no stream is linked any more: the capture ends, once the
        // audio it holds has been delivered.
        capture->endCapture(reason);
    }
}

void PipeWireBackend::forget(PipeWireCaptureStream* capture) {
    std::lock_guard lock(capturesMutex_);
    captures_.erase(capture);
}

Expected<void, Error> PipeWireBackend::connect() {
    if (graph() == nullptr) {
        return unexpected(noServer());
    }
    return {};
}

std::uint32_t PipeWireBackend::sampleRate() const {
    return graph_ ? graph_->graphRate() : kDefaultSampleRate;
}

Expected<std::vector<pid_t>, Error> PipeWireBackend::processes() {
    PipeWireGraph* current = graph();
    if (current == nullptr) {
        return unexpected(noServer());
    }
    return current->audioProcesses();
}

bool PipeWireBackend::hasSink() {
    PipeWireGraph* current = graph();
    return current != nullptr && current->hasSink();
}

Expected<BackendProcess, Error> PipeWireBackend::describe(pid_t pid) {
    PipeWireGraph* current = graph();
    if (current == nullptr) {
        return unexpected(noServer());
    }
    const std::optional<MirrorProcess> process = current->describe(pid);
    if (!process) {
        return unexpected(Error{Error::Code::noObject, "PID " + std::to_string(pid) + " plays no audio"});
    }
    return BackendProcess{process->pid, process->runningOutput, process->bundleId, process->applicationName};
}

Expected<std::vector<BackendProcess>, Error> PipeWireBackend::clientsWithoutProcess() {
    PipeWireGraph* current = graph();
    if (current == nullptr) {
        return unexpected(noServer());
    }
    std::vector<BackendProcess> clients;
    for (const MirrorProcess& client : current->clientsWithoutProcess()) {
        clients.push_back(BackendProcess{0, client.runningOutput, client.bundleId, client.applicationName});
    }
    return clients;
}

Expected<std::vector<BackendMicrophone>, Error> PipeWireBackend::microphones() {
    PipeWireGraph* current = graph();
    if (current == nullptr) {
        return unexpected(noServer());
    }
    return current->microphones();
}

Expected<std::unique_ptr<BackendCapture>, Error> PipeWireBackend::openCapture(const CaptureRequest& request) {
    PipeWireGraph* current = graph();
    if (current == nullptr) {
        return unexpected(noServer());
    }
    if (request.afterServerLoss && request.selection.mute && !current->hasSink()) {
        return unexpected(Error{Error::Code::noServer, "the audio server has no output yet"});
    }
    // The node name is unique per run: a stream target that the session manager remembers from a
    // run that died must not find a node of a later run.
    PipeWireCaptureStream::Settings settings;
    settings.nodeName =
        "tavrin-aggregate-device." + std::to_string(getpid()) + "." + request.uid.substr(0, 8);
    settings.description = request.name.empty() ? "tavrin-aggregate-device" : request.name;
    settings.rate = current->graphRate();
    settings.channels = request.channels;
    settings.microphone = request.microphone.has_value();
    // The canceller is opened before anything of the capture is made: a machine without one
    // fails here, before any audio.
    std::unique_ptr<EchoCanceller> canceller;
    if (request.microphone && request.microphone->echoCancel) {
        auto opened = openEchoCanceller(settings.rate, PipeWireCaptureStream::kLargestPiece);
        if (!opened) {
            logger()->error(texts::kLibraryMissing, {{"error", opened.error().message}});
            return unexpected(std::move(opened).error());
        }
        canceller = std::move(opened).value();
    }
    const bool echoCancel = canceller != nullptr;
    auto stream = std::make_unique<PipeWireCaptureStream>();
    if (auto opened = stream->open(current->connection(), settings, kTimeouts.server, std::move(canceller));
        !opened) {
        logger()->error("Failed to create the capture node", {{"error", opened.error()}});
        return unexpected(Error{Error::Code::failed, opened.error()});
    }
    // The format settles a few milliseconds after the node appears, once its ports are laid out.
    // Waiting for it here makes the capture alive when first asked, rather than after the engine's
    // next readiness poll; past the wait the engine's own checks take over.
    stream->waitUntilNegotiated(kTimeouts.nodeReady);
    const std::uint32_t node = stream->nodeId();
    PipeWireCaptureStream* capture = stream.get();
    {
        std::lock_guard lock(capturesMutex_);
        captures_.insert(capture);
    }
    std::function<void(std::uint32_t, bool)> onReference;
    if (echoCancel) {
        onReference = [capture](std::uint32_t ports, bool outputChanged) {
            capture->setReference(ports, outputChanged);
        };
    }
    current->attach(
        node,
        StreamSelection{request.selection.pids, request.selection.exclusive, request.selection.mute,
                        request.selection.applications, request.applicationOf, request.selection.alsoListed},
        request.microphone,
        request.microphone ? std::function<void(bool)>(
                                 [capture](bool carrying) { capture->setMicrophoneCarrying(carrying); })
                           : std::function<void(bool)>(),
        std::move(onReference));
    if (request.microphone) {
        capture->setMicrophoneSource([current, node] { return current->microphoneOf(node); });
    }
    if (!current->isConnected()) {
        capture->endCapture("the connection to the audio server that links the applications was lost");
    }
    // While the capture is known to the backend its graph is not replaced, so the routing goes
    // first; it is forgotten before it closes, so that a loss of the graph no longer ends it.
    return std::unique_ptr<BackendCapture>(std::make_unique<TrackedCapture>(
        std::move(stream), [this, current, node, capture](std::unique_ptr<BackendCapture> closing) {
            current->detach(node);
            forget(capture);
            closing.reset();  // stops the I/O thread: no callback runs after this
        }));
}

void runHelperIfAsked(const char* argv0) {
    if (argv0 != nullptr && isStreamTargetGuardProcess(argv0)) {
        runStreamTargetGuard();
    }
}

AudioBackendEntry backendEntry() {
    return {
        .name = "pipewire",
        .aliases = {},
        .serverName = "PipeWire",
        .probe = probePipeWire,
        .make = [] { return std::make_unique<PipeWireBackend>(); },
        .runHelperIfAsked = runHelperIfAsked,
        .libraryError =
            [] {
                auto loaded = loadLibpipewire();
                return loaded ? std::string() : loaded.error().message;
            },
    };
}

}  // namespace tavrin::pipewire
