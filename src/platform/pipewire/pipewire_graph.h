#pragma once

// The backend's view of the PipeWire graph, on the backend's one connection and thread loop. It keeps
// the registry mirror current from registry and info events and, once the server has answered a
// sync after a burst of events, acts on it in one go: it finds the processes of Pulse-API clients
// whose PID the server could not tell and, for each capture node, asks the link policy what it
// needs, makes those links real through the node's link set and points muted streams at the node's
// mute sink through the stream retargeter. Everything it creates belongs to its connection and goes
// with it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio_backend.h"
#include "platform/pipewire/link_policy.h"
#include "platform/pipewire/link_set.h"
#include "platform/pipewire/mute_sink.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/registry_mirror.h"
#include "platform/pipewire/stream_retargeter.h"
#include "platform/processes/client_process_finder.h"
#include "platform/processes/process_table.h"
#include "util/expected.h"

namespace tavrin::pipewire {

class PipeWireGraph {
  public:
    PipeWireGraph();
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Connects and waits until the mirror holds the whole registry.
    Expected<void, std::string> open(std::chrono::milliseconds timeout);
    // False once the connection failed (the server went away or refused us); the reason is logged.
    bool isConnected() const { return connected_.load(); }
    // Called once, on the graph's thread with its loop locked, when the connection is lost: what
    // it linked is gone with it. Set before open().
    void setOnConnectionLost(std::function<void(const std::string& reason)> onLost) {
        onLost_ = std::move(onLost);
    }

    // The connection the graph keeps, on which capture streams are made too.
    PipeWireConnection& connection() { return connection_; }

    // The graph's clock rate (default.clock.rate); kDefaultSampleRate when the server does not say.
    std::uint32_t graphRate() const;

    // The processes that use audio (see RegistryMirror::audioProcesses), never our own.
    std::vector<pid_t> audioProcesses() const;
    // One of them; none for a PID that is not among them.
    std::optional<MirrorProcess> describe(pid_t pid) const;
    // The audio clients whose process cannot be told (see RegistryMirror).
    std::vector<MirrorProcess> clientsWithoutProcess() const;
    // Whether the server has a sink of its own (not one of ours): it plays the desktop's audio,
    // rather than only serving video or screen sharing beside another audio server.
    bool hasSink() const;

    // Starts (or changes) routing the selected playback streams to the capture node with the given
    // global ID, now and as streams come and go, and the microphone when one is asked for: the
    // device named, else the default input, followed as it changes. `microphoneCarrying` is told,
    // on the loop thread, each time the microphone's links start or stop carrying into the node.
    // With `onReference`, the default output's monitor is linked into the node's reference input
    // too, followed as the default changes; `onReference` hears (on the graph's thread) how many
    // monitor ports are linked, and whether another output's are now.
    void attach(std::uint32_t captureNodeId, StreamSelection selection,
                std::optional<MicrophoneRequest> microphone = std::nullopt,
                std::function<void(bool carrying)> microphoneCarrying = {},
                std::function<void(std::uint32_t monitorPorts, bool outputChanged)> onReference = {});
    // The input nodes a capture can take as its microphone, by node name.
    std::vector<BackendMicrophone> microphones() const;
    // The microphone the capture node takes now; empty texts while it is missing, none when it
    // takes none.
    std::optional<MicrophoneInfo> microphoneOf(std::uint32_t captureNodeId) const;
    // Stops routing to that node: removes its links and gives muted streams back to the speakers,
    // and waits until the server has seen it.
    void detach(std::uint32_t captureNodeId);

  private:
    // A client or stream node whose info events we follow.
    struct Listened {
        PipeWireGraph* graph = nullptr;
        std::uint32_t id = 0;
        ProxyPtr proxy;
        ListenerHook hook;
        int restarts = 0;  // of a captured stream that failed to start, since it last ran
    };
    struct Capture {
        StreamSelection selection;
        LinkSet links;
        MuteSink sink;  // made for a muted capture
        bool reportedSinkFailure = false;
        // What was said about selected streams that stay audible: each once.
        std::set<std::uint32_t> reportedUnmuted;
        bool reportedMovingDisallowed = false;
        // Streams whose own ports the capture links (a muted capture takes the others through its
        // mute sink's monitor), as the last plan had them.
        std::set<std::uint32_t> linkedStreams;
        std::optional<MicrophoneRequest> microphone;
        // The input node it takes now; none while it is missing. What was said of it, once per
        // change.
        std::optional<std::uint32_t> microphoneNode;
        bool microphoneReported = false;
        // Whether a microphone's links carry into the node, as last told.
        std::function<void(bool)> microphoneCarrying;
        std::optional<bool> toldCarrying;
        // The echo canceller's reference: told of its links; the output it takes now and how
        // many monitor ports of it are linked, as last told.
        std::function<void(std::uint32_t, bool)> onReference;
        std::optional<std::uint32_t> referenceNode;
        std::size_t referencePorts = 0;
        bool referenceReported = false;
    };

    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onCoreInfo(void* data, const pw_core_info* info);
    static void onCoreDone(void* data, uint32_t id, int seq);
    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void onClientInfo(void* data, const pw_client_info* info);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onRecheck(void* data, uint64_t expirations);
    static int onSettingsProperty(void* data, uint32_t subject, const char* key, const char* type,
                                  const char* value);
    static int onDefaultsProperty(void* data, uint32_t subject, const char* key, const char* type,
                                  const char* value);

    pw_proxy* bind(std::uint32_t id, const char* type, std::uint32_t version);
    void listen(std::uint32_t id, ProxyPtr proxy, bool client);
    void addNode(uint32_t id, const spa_dict* props);
    void addPort(uint32_t id, const spa_dict* props);
    void addMetadata(uint32_t id, const spa_dict* props);
    void addLink(uint32_t id, const spa_dict* props);

    // Something in the mirror changed: acts once the server has answered a sync.
    void changed();
    // Finds the processes of Pulse-API clients not known yet, when the clients changed.
    void findPulseClients();
    // Brings the process objects and every capture in line with the mirror.
    void act();
    void actOn(std::uint32_t captureNodeId, Capture& capture, bool& recheck);
    void reportUnmuted(Capture& capture, const LinkPlan& plan);
    // Says when the capture's microphone is taken, and when it is missing.
    void reportMicrophone(Capture& capture, std::optional<std::uint32_t> microphone);
    // Tells each capture whether its microphone's links carry, when that changed.
    void tellMicrophoneCarrying();
    // Tells the capture its reference's links when they change, and says when the default output
    // changed under it.
    void reportReference(Capture& capture, std::optional<std::uint32_t> output, std::size_t ports);
    // A captured stream started: says so when it plays before its links to a capture carry it.
    void checkStart(std::uint32_t stream);
    // A captured stream that went into its error state is suspended, so that the server starts it
    // again on the ports it has now.
    void restartFailedStream(Listened& stream, const char* error);
    // The node muted streams are pointed at: the mute sink once it is there, the capture node
    // itself when the sink could not be made, none while it is on its way.
    std::optional<std::uint32_t> muteTarget(std::uint32_t captureNodeId, Capture& capture);

    std::function<void(const std::string&)> onLost_;
    LinkPolicy policy_;
    StreamRetargeter retargeter_;  // outlives the connection: its guard ends after the keys are cleared
    PipeWireConnection connection_;
    ProxyPtr registry_;
    ListenerHook registryHook_;
    ListenerHook coreHook_;
    std::atomic<bool> connected_{false};

    // Touched with the loop lock held.
    processes::SystemProcessTable processTable_;
    processes::ClientProcessFinder finder_{processTable_};
    bool pulseClientsChanged_ = false;
    std::uint32_t graphRate_ = kDefaultSampleRate;
    int serverMajor_ = 0;  // the server's major version
    RegistryMirror mirror_;
    std::map<std::uint32_t, std::unique_ptr<Listened>> listened_;
    std::uint32_t metadataId_ = SPA_ID_INVALID;
    // The session manager's settings ("sm-settings"), where it may say that it moves no streams.
    std::uint32_t settingsId_ = SPA_ID_INVALID;
    ProxyPtr settings_;
    ListenerHook settingsHook_;
    // The "default" metadata once more, for the default devices (the retargeter holds the other).
    ProxyPtr defaults_;
    ListenerHook defaultsHook_;
    std::map<std::uint32_t, Capture> captures_;
    int syncSeq_ = 0;
    bool syncPending_ = false;
    spa_source* recheck_ = nullptr;  // fires while a stream has not moved or a link waits to be made again
    bool recheckArmed_ = false;
};

}  // namespace tavrin::pipewire
