#pragma once

// Decides, from the registry mirror alone, what one capture node needs: which playback ports to
// link into which of its input ports, and which streams to point at a node of ours instead (the
// muted ones, which the session manager then moves off the speakers onto our mute sink, whose
// monitor the capture takes). It makes nothing itself.
//
// One channel map serves every layout, whether a stream has it from the start or changes to it
// mid-capture: the capture node has an input for each position of 7.1, so those go to their own;
// MONO goes to both fronts at full level, as the graph's mixer spreads a mono stream; the
// positions beside the front and rear centre go to their side; any other position (AUX channels,
// top speakers) to the centre, which reaches both sides at -3 dB.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_backend.h"
#include "platform/pipewire/registry_mirror.h"

namespace tavrin::pipewire {

// Which streams a capture node takes.
struct StreamSelection {
    std::vector<pid_t> pids;
    bool exclusive = true;  // every process except those listed; false: only those
    bool mute = false;      // the selected streams leave the speakers while captured
    // Applications whose streams count as listed (see CaptureSelection), and what tells a
    // process's application; without it, a stream's application is the one its client announces.
    std::vector<std::string> applications;
    ApplicationResolver applicationOf;
    ProcessMatcher alsoListed{};  // processes that count as listed beside `pids` (see CaptureSelection)
};

using PortPair = std::pair<std::uint32_t, std::uint32_t>;  // output port, input port

// The capture node's two inputs for a microphone: positions no playback port is linked into.
inline constexpr const char* kMicrophoneInputs[2] = {"TFL", "TFR"};

// The capture node's input for the echo canceller's reference (what the speakers play): a position
// no playback port is linked into.
inline constexpr const char* kReferenceInput = "TRL";

// Why a stream that was to be muted is captured by links and stays audible.
enum class Unmuted {
    dontMove,          // the stream asks never to be moved (node.dont-move)
    dontReconnect,     // the session manager would destroy it rather than move it (node.dont-reconnect)
    movingDisallowed,  // the session manager moves no streams (linking.allow-moving-streams false)
};

struct LinkPlan {
    std::set<PortPair> links;
    std::set<std::uint32_t> retarget;          // stream nodes to point at the mute target
    std::map<std::uint32_t, Unmuted> unmuted;  // selected to be muted, captured by links
};

class LinkPolicy {
  public:
    // `self` is our own process: its streams (the capture nodes) are never taken.
    explicit LinkPolicy(pid_t self) : self_(self) {}

    // `unmovable` holds the streams the session manager would not move: they are linked instead.
    // `stranded` holds streams pointed at the mute sink that the session manager has linked nowhere
    // (one that started after the streams did can fail to take them on): they stay pointed and are
    // linked meanwhile, so the capture goes on.
    // `muteTarget` is the node muted streams are pointed at: our mute sink, whose monitor is then
    // linked into the capture (or the capture node itself); none while it is not there yet, and
    // then the streams to be muted wait, neither pointed nor linked.
    LinkPlan plan(const RegistryMirror& mirror, std::uint32_t captureNode, const StreamSelection& selection,
                  const std::set<std::uint32_t>& unmovable, std::optional<std::uint32_t> muteTarget,
                  const std::set<std::uint32_t>& stranded = {}) const;

    // Whether the selection takes this playback stream node (never one of our own).
    bool takes(const RegistryMirror& mirror, std::uint32_t node, const StreamSelection& selection) const;

    // The capture node's input channels that a playback port of this position feeds.
    static std::vector<std::string> captureChannelsFor(const std::string& channel);

    // The input node a capture's microphone is: the one named by the request's device (its
    // node.name), else the default input; none while that is not there (or not an input).
    std::optional<std::uint32_t> microphoneNode(const RegistryMirror& mirror,
                                                const MicrophoneRequest& request) const;
    // The links from the microphone's ports into the capture node's two microphone inputs (TFL
    // and TFR, whose mean is its channel): a mono port into both; left into the first and right
    // into the second; a single port of another position into both. Other ports stay out.
    static std::set<PortPair> microphoneLinks(const RegistryMirror& mirror, std::uint32_t captureNode,
                                              std::uint32_t microphone);

    // The output whose monitor is the echo canceller's reference: the default one (never one of
    // our own); none while there is none.
    std::optional<std::uint32_t> referenceNode(const RegistryMirror& mirror) const;
    // Every monitor port of that output linked into the capture node's reference input, which
    // sums them: the capture divides by their number.
    static std::set<PortPair> referenceLinks(const RegistryMirror& mirror, std::uint32_t captureNode,
                                             std::uint32_t output);

  private:
    pid_t self_;
};

}  // namespace tavrin::pipewire
