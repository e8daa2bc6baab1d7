#include "platform/pipewire/link_policy.h"

#include <algorithm>
#include <map>
#include <string>

namespace tavrin::pipewire {

namespace {

// The capture node's input channels that a playback port feeds: stereo stays stereo, a mono or
// centre channel goes to both sides, surround channels fold onto their side.
std::vector<std::string> captureChannelsFor(const std::string& channel) {
    if (channel == "FL" || channel == "RL" || channel == "SL" || channel == "FLC" || channel == "RLC") {
        return {"FL"};
    }
    if (channel == "FR" || channel == "RR" || channel == "SR" || channel == "FRC" || channel == "RRC") {
        return {"FR"};
    }
    if (channel == "LFE") {
        return {};
    }
    return {"FL", "FR"};  // MONO, FC, RC and unknown positions
}

}  // namespace

LinkPlan LinkPolicy::plan(const RegistryMirror& mirror, std::uint32_t captureNode,
                          const StreamSelection& selection, const std::set<std::uint32_t>& unmovable) const {
    std::map<std::string, std::uint32_t> inputs;
    for (const auto& [id, port] : mirror.ports) {
        if (port.nodeId == captureNode && !port.output) {
            inputs[port.channel] = id;
        }
    }
    auto capture = mirror.nodes.find(captureNode);
    // A target names the capture node, so it needs its name.
    const bool canRetarget = selection.mute && mirror.defaultMetadata && capture != mirror.nodes.end() &&
                             !capture->second.name.empty();

    LinkPlan plan;
    for (const auto& [id, node] : mirror.nodes) {
        if (!isPlaybackStream(node.mediaClass)) {
            continue;
        }
        const std::optional<pid_t> pid = mirror.pidOfNode(node);
        if (pid == self_) {
            continue;
        }
        const bool listed =
            pid && std::find(selection.pids.begin(), selection.pids.end(), *pid) != selection.pids.end();
        if (listed == selection.exclusive) {
            continue;
        }
        // A muted stream is moved onto the capture node by the session manager, which then links
        // it there itself; streams that must not be moved are captured at once but stay audible.
        if (canRetarget) {
            if (!mirror.streamsMovable) {
                plan.unmuted[id] = Unmuted::movingDisallowed;
            } else if (node.dontMove) {
                plan.unmuted[id] = Unmuted::dontMove;
            } else if (node.dontReconnect) {
                plan.unmuted[id] = Unmuted::dontReconnect;
            } else if (unmovable.count(id) == 0) {
                plan.retarget.insert(id);
                continue;
            }
        }
        for (const auto& [portId, port] : mirror.ports) {
            if (port.nodeId != id || !port.output || port.monitor) {
                continue;
            }
            for (const std::string& channel : captureChannelsFor(port.channel)) {
                if (auto input = inputs.find(channel); input != inputs.end()) {
                    plan.links.insert({portId, input->second});
                }
            }
        }
    }
    return plan;
}

}  // namespace tavrin::pipewire
