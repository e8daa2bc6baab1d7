/*
 * Works out, from a mirror of the PipeWire registry, which ports belong linked to a capture node
 * and which streams belong on a mute sink. It only returns the wanted state and changes nothing in
 * the graph. For streams, plan() filters the nodes through takes() and matches ports by channel
 * with captureChannelsFor(). For a microphone or the reference output, the caller first picks a
 * node and then passes its ID to the matching links method.
 */
#include "platform/pipewire/link_policy.h"

#include <algorithm>
#include <map>
#include <string>

namespace tavrin::pipewire {

// Maps a stream's channel to the capture inputs that receive it. The eight own channels map to
// themselves and others go to their neighbours: "RC" feeds both RL and RR. Any other name, an
// empty one included, goes to FC.
std::vector<std::string> LinkPolicy::captureChannelsFor(const std::string& channel) {
    static const std::set<std::string> own = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    static const std::map<std::string, std::vector<std::string>> beside = {
        {"MONO", {"FL", "FR"}}, {"FLC", {"FL"}}, {"FRC", {"FR"}},
        {"RLC", {"RL"}},        {"RRC", {"RR"}}, {"RC", {"RL", "RR"}},
    };
    if (own.count(channel) != 0) {
        return {channel};
    }
    if (auto found = beside.find(channel); found != beside.end()) {
        return found->second;
    }
    return {"FC"};
}

bool LinkPolicy::takes(const RegistryMirror& mirror, std::uint32_t id,
                       const StreamSelection& selection) const {
    auto node = mirror.nodes.find(id);
    if (node == mirror.nodes.end() || !isPlaybackStream(node->second.mediaClass)) {
        return false;
    }
    const std::optional<pid_t> pid = mirror.pidOfNode(node->second);
    // Comes before the selection is looked at, so no selection can take a stream of the process
    // `self_` names.
    if (pid == self_) {
        return false;
    }
    std::optional<std::string> application;
    // The application matters only when the selection lists some. The PID's answer comes first;
    // the client's bundle ID is used only when that gave none.
    if (!selection.applications.empty()) {
        if (pid && selection.applicationOf) {
            application = selection.applicationOf(*pid);
        }
        if (auto client = mirror.clients.find(node->second.clientId);
            !application && client != mirror.clients.end()) {
            application = client->second.bundleId;
        }
    }
    return selects(selection.pids, selection.applications, selection.exclusive, pid, application,
                   selection.alsoListed);
}

LinkPlan LinkPolicy::plan(const RegistryMirror& mirror, std::uint32_t captureNode,
                          const StreamSelection& selection, const std::set<std::uint32_t>& unmovable,
                          std::optional<std::uint32_t> muteTarget,
                          const std::set<std::uint32_t>& stranded) const {
    // Capture inputs by channel name; if two ports share a channel, the last one visited is used.
    std::map<std::string, std::uint32_t> inputs;
    for (const auto& [id, port] : mirror.ports) {
        if (port.nodeId == captureNode && !port.output) {
            inputs[port.channel] = id;
        }
    }
    LinkPlan plan;
    // Adds a link from each matching output port of `node` to the capture inputs for its channel.
    // A MONO port gives two links, to FL and FR; a channel without an input on the capture node is
    // skipped. `monitor` must match exactly, so a stream's own monitor ports are not captured.
    auto linkPorts = [&](std::uint32_t node, bool monitor) {
        for (const auto& [portId, port] : mirror.ports) {
            if (port.nodeId != node || !port.output || port.monitor != monitor) {
                continue;
            }
            for (const std::string& channel : captureChannelsFor(port.channel)) {
                if (auto input = inputs.find(channel); input != inputs.end()) {
                    plan.links.insert({portId, input->second});
                }
            }
        }
    };
    // A target names the node, so it needs its name.
    auto target = muteTarget ? mirror.nodes.find(*muteTarget) : mirror.nodes.end();
    const bool targetReady =
        target != mirror.nodes.end() && !target->second.name.empty() && mirror.nodes.count(captureNode) != 0;
    // Without the default metadata both this and `waitForTarget` stay false, so muted streams fall
    // through to direct links.
    const bool canRetarget = selection.mute && mirror.defaultMetadata && targetReady;
    // Muted streams wait for the mute sink rather than play on the speakers meanwhile.
    const bool waitForTarget =
        selection.mute && mirror.defaultMetadata && mirror.streamsMovable && !targetReady;
    // The mute sink's monitor stays linked while the sink is there, whatever else changes: the sink
    // is the capture's driver. Without the session manager (and its metadata) the muted streams are
    // linked to the capture directly, and nothing else would drive them and the capture.
    if (selection.mute && targetReady && *muteTarget != captureNode) {
        linkPorts(*muteTarget, true);
    }

    for (const auto& [id, node] : mirror.nodes) {
        if (!takes(mirror, id, selection)) {
            continue;
        }
        // A muted stream is moved onto the mute sink by the session manager, which then links it
        // there itself; streams that must not be moved are captured at once but stay audible.
        if (waitForTarget && !node.dontMove && !node.dontReconnect && unmovable.count(id) == 0) {
            continue;
        }
        if (canRetarget) {
            // The first reason that applies is reported: while streams are not movable at all, one
            // marked dontMove still counts as movingDisallowed. A stream in `unmovable` gets no
            // entry here and is simply linked directly.
            if (!mirror.streamsMovable) {
                plan.unmuted[id] = Unmuted::movingDisallowed;
            } else if (node.dontMove) {
                plan.unmuted[id] = Unmuted::dontMove;
            } else if (node.dontReconnect) {
                plan.unmuted[id] = Unmuted::dontReconnect;
            } else if (unmovable.count(id) == 0) {
                plan.retarget.insert(id);
                // A retargeted stream already reaches the capture by way of the mute target, so a
                // direct link as well would capture it twice. A stranded stream gets both: it
                // stays in `retarget` and is linked directly below.
                if (stranded.count(id) == 0) {
                    continue;
                }
            }
        }
        linkPorts(id, false);
    }
    return plan;
}

std::optional<std::uint32_t> LinkPolicy::microphoneNode(const RegistryMirror& mirror,
                                                        const MicrophoneRequest& request) const {
    // A requested device that is not found gives none rather than the default source, and so does
    // a requested name that is empty.
    const std::string& name = request.device ? *request.device : mirror.defaultSource;
    if (name.empty()) {
        return std::nullopt;
    }
    for (const auto& [id, node] : mirror.nodes) {
        if (node.name == name && isMicrophone(node.mediaClass) && mirror.pidOfNode(node) != self_) {
            return id;
        }
    }
    return std::nullopt;
}

std::set<PortPair> LinkPolicy::microphoneLinks(const RegistryMirror& mirror, std::uint32_t captureNode,
                                               std::uint32_t microphone) {
    std::optional<std::uint32_t> first;
    std::optional<std::uint32_t> second;
    for (const auto& [id, port] : mirror.ports) {
        if (port.nodeId == captureNode && !port.output) {
            if (port.channel == kMicrophoneInputs[0]) {
                first = id;
            } else if (port.channel == kMicrophoneInputs[1]) {
                second = id;
            }
        }
    }
    // Collected before any link is made, because the number of outputs decides below how a port is
    // routed.
    std::vector<std::pair<std::uint32_t, const MirrorPort*>> outputs;
    for (const auto& [id, port] : mirror.ports) {
        // Every output of an input node: a virtual source marks its own as monitors.
        if (port.nodeId == microphone && port.output) {
            outputs.emplace_back(id, &port);
        }
    }
    std::set<PortPair> links;
    // Both inputs or nothing: while either port is absent from the mirror the plan is empty, so
    // the microphone is not linked to one side alone.
    if (!first || !second) {
        return links;
    }
    for (const auto& [id, port] : outputs) {
        const bool left = port->channel == "FL";
        const bool right = port->channel == "FR";
        // A lone output feeds both inputs whatever its channel, so a single FL port gives two
        // links. With FL and FR each side gets its own, and among several outputs a channel other
        // than FL, FR or MONO gets none.
        const bool both = port->channel == "MONO" || outputs.size() == 1;
        if (left || both) {
            links.insert({id, *first});
        }
        if (right || both) {
            links.insert({id, *second});
        }
    }
    return links;
}

std::optional<std::uint32_t> LinkPolicy::referenceNode(const RegistryMirror& mirror) const {
    if (mirror.defaultSink.empty()) {
        return std::nullopt;
    }
    for (const auto& [id, node] : mirror.nodes) {
        // The media class must match in full, so a node of another class that bears the default
        // sink's name is passed over.
        if (node.name == mirror.defaultSink && node.mediaClass == "Audio/Sink" &&
            mirror.pidOfNode(node) != self_) {
            return id;
        }
    }
    return std::nullopt;
}

std::set<PortPair> LinkPolicy::referenceLinks(const RegistryMirror& mirror, std::uint32_t captureNode,
                                              std::uint32_t output) {
    std::optional<std::uint32_t> input;
    for (const auto& [id, port] : mirror.ports) {
        if (port.nodeId == captureNode && !port.output && port.channel == kReferenceInput) {
            input = id;
        }
    }
    std::set<PortPair> links;
    if (!input) {
        return links;
    }
    // Every monitor port goes to the one reference input, where PipeWire mixes them: a stereo sink
    // gives two links that end at the same port.
    for (const auto& [id, port] : mirror.ports) {
        if (port.nodeId == output && port.output && port.monitor) {
            links.insert({id, *input});
        }
    }
    return links;
}

}  // namespace tavrin::pipewire
