#pragma once

// A live mirror of the PipeWire registry (clients, nodes, ports, the "default" metadata) kept on
// its own connection and thread loop. It answers the process questions of the audio hardware
// interface and routes the selected applications' streams to capture nodes: by links of its own,
// or, when they are to be muted, by pointing the streams at the capture node so that they leave
// the speakers. Everything it creates belongs to its connection and goes with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/stream_target_guard.h"
#include "util/expected.h"

namespace tavrin::pipewire {

// Which streams a capture node takes.
struct StreamSelection {
    std::vector<pid_t> pids;
    bool exclusive = true;  // every process except `pids`; false: only `pids`
    bool mute = false;      // the selected streams leave the speakers while captured
};

class PipeWireGraph {
  public:
    using IdAllocator = std::function<hal::AudioObjectID()>;

    explicit PipeWireGraph(IdAllocator allocateId);
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Connects and waits until the mirror holds the whole registry.
    Expected<void, std::string> open(std::chrono::milliseconds timeout);
    bool isConnected() const;

    // The graph's clock rate (default.clock.rate), 48000 when the server does not say.
    std::uint32_t graphRate() const;

    // Process objects: one per PID that owns an audio stream node; the ID stays while it does.
    std::vector<hal::AudioObjectID> processObjects() const;
    std::optional<hal::AudioObjectID> processObjectForPid(pid_t pid) const;
    struct ProcessInfo {
        pid_t pid = 0;
        bool runningOutput = false;
        std::optional<std::string> bundleId;
        std::optional<std::string> applicationName;  // application.name of a stream, else of its client
    };
    std::optional<ProcessInfo> processInfo(hal::AudioObjectID object) const;

    // Starts (or changes) routing the selected playback streams to the capture node with the given
    // global ID, now and as streams come and go.
    void attach(std::uint32_t captureNodeId, StreamSelection selection);
    // Stops routing to that node: removes its links and gives muted streams back to the speakers,
    // and waits until the server has seen it.
    void detach(std::uint32_t captureNodeId);

    struct Client;
    struct Node;
    struct Port;
    struct OwnedLink;
    struct Capture;

  private:
    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onCoreInfo(void* data, const pw_core_info* info);
    static void onMoveCheck(void* data, uint64_t expirations);

    void addClient(uint32_t id);
    void addNode(uint32_t id, const spa_dict* props);
    void addPort(uint32_t id, const spa_dict* props);
    void addMetadata(uint32_t id, const spa_dict* props);
    void addLink(uint32_t id, const spa_dict* props);

    std::optional<pid_t> pidOfNode(const Node& node) const;
    void refresh();
    void updateProcessObjects();
    void reconcile(Capture& capture);
    void releaseCapture(Capture& capture);
    void setTarget(std::uint32_t subject, const char* value);
    bool isLinked(std::uint32_t outputNode, std::uint32_t inputNode) const;
    void checkMoves();

    IdAllocator allocateId_;
    StreamTargetGuard guard_;  // outlives the connection: it closes only after the keys are cleared
    PipeWireConnection connection_;
    ProxyPtr registry_;
    ListenerHook registryHook_;
    ListenerHook coreInfoHook_;
    std::uint32_t graphRate_ = 48000;

    std::map<std::uint32_t, std::unique_ptr<Client>> clients_;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
    std::map<std::uint32_t, Port> ports_;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links_;  // id -> output, input node
    std::uint32_t metadataId_ = 0;
    ProxyPtr metadata_;

    std::map<pid_t, hal::AudioObjectID> processObjects_;
    std::map<std::uint32_t, std::unique_ptr<Capture>> captures_;
    spa_source* moveCheck_ = nullptr;  // fires while a stream pointed at a capture node has not moved
    bool moveCheckArmed_ = false;
};

}  // namespace tavrin::pipewire
