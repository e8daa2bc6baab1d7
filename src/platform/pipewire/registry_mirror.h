#pragma once

// What the backend knows of the PipeWire registry, as plain data: clients, nodes, ports, links,
// and whether the "default" metadata (where stream targets live) is there. The graph fills it
// from registry and info events; the link policy and the process questions read it. Nothing here
// talks to the server, so it is tested with hand-made contents.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/processes/client_process_finder.h"

namespace tavrin::pipewire {

struct MirrorClient {
    // The process on this machine, found from what the client states and what the server knows
    // (see ClientProcessFinder); none while it cannot be told. Never the stated PID as it is: a
    // sandboxed client states its own namespace's number.
    std::optional<pid_t> pid;
    processes::ClientClaim claim;
    std::optional<std::string> bundleId;         // the portal's app ID, else application.id
    std::optional<std::string> applicationName;  // application.name
    std::string api;                             // client.api: "pipewire-pulse", "alsa", or none
    bool sessionManager = false;                 // the session manager's own connection
};

struct MirrorNode {
    std::string mediaClass;
    std::uint32_t clientId = 0;
    std::string serial;           // object.serial
    std::string name;             // node.name
    std::optional<pid_t> ownPid;  // the process the node itself names, where no namespace hides it
    std::optional<std::string> applicationName;  // application.name of the node itself
    bool dontReconnect = false;                  // node.dont-reconnect
    bool dontMove = false;                       // node.dont-move
    bool running = false;                        // the node's state is "running"
    std::string description{};                   // node.description
};

struct MirrorPort {
    std::uint32_t nodeId = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;  // audio.channel
    // object.serial: unlike the ID, which the server hands out again once the port is gone, it
    // names this port alone for the server's life. 0 when the server did not say.
    std::uint64_t serial = 0;
};

struct MirrorLink {
    std::uint32_t outputNode = 0;
    std::uint32_t inputNode = 0;
};

// What the process questions answer about one PID.
struct MirrorProcess {
    pid_t pid = 0;
    bool runningOutput = false;  // one of its playback streams runs
    std::optional<std::string> bundleId;
    std::optional<std::string> applicationName;  // a stream's application.name, else its client's
};

bool isAudioStream(const std::string& mediaClass);
bool isPlaybackStream(const std::string& mediaClass);
// An input device a capture can take as its microphone: a source (a virtual one too), never a
// sink's monitor.
bool isMicrophone(const std::string& mediaClass);

struct RegistryMirror {
    using Nodes = std::map<std::uint32_t, MirrorNode>;
    std::map<std::uint32_t, MirrorClient> clients;
    Nodes nodes;
    std::map<std::uint32_t, MirrorPort> ports;
    std::map<std::uint32_t, MirrorLink> links;
    bool defaultMetadata = false;
    bool streamsMovable = true;  // "linking.allow-moving-streams" in the session manager's "sm-settings"
    // The default input's node name, as the "default" metadata has it ("default.audio.source");
    // empty when none is set.
    std::string defaultSource;
    // The node name of the default output ("default.audio.sink"); empty when there is none.
    std::string defaultSink;

    // Forgets the global with this ID, whatever it was; false when it named nothing mirrored.
    bool remove(std::uint32_t id);

    // The process a node belongs to: its client's (none while the client's is unknown), else, for
    // a node without a client, the one the node names itself.
    std::optional<pid_t> pidOfNode(const MirrorNode& node) const;
    bool isLinked(std::uint32_t outputNode, std::uint32_t inputNode) const;
    std::optional<std::uint32_t> nodeNamed(const std::string& name) const;
    // The PID a node belongs to, as log lines give it: "unknown" when there is none.
    std::string pidTextOfNode(std::uint32_t node) const;

    // The processes that use audio, but for `self` and the session manager: every client with a
    // process ID that speaks the Pulse API or ALSA through PipeWire, connected whether or not it
    // plays, and every process that owns an audio stream node.
    std::set<pid_t> audioProcesses(pid_t self) const;
    MirrorProcess describe(pid_t pid) const;
    // The audio clients whose process cannot be told (see MirrorClient::pid), one entry each with
    // PID 0, but for the session manager's.
    std::vector<MirrorProcess> clientsWithoutProcess() const;
};

}  // namespace tavrin::pipewire
