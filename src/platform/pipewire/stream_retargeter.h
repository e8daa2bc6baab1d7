#pragma once

// The mute path: points streams at a capture node through the `target.object` key of the
// "default" metadata, so that the session manager moves them off the speakers onto our node, and
// clears the key to give them back. A stream that has not moved is pointed again on each recheck;
// one that never moves is given up and captured by links instead (it stays audible).

#include <cstdint>
#include <map>
#include <set>

#include "platform/pipewire/pipewire_handles.h"
#include "platform/pipewire/registry_mirror.h"
#include "platform/pipewire/stream_target_guard.h"

namespace tavrin::pipewire {

class StreamRetargeter {
  public:
    StreamRetargeter() = default;
    StreamRetargeter(const StreamRetargeter&) = delete;
    StreamRetargeter& operator=(const StreamRetargeter&) = delete;

    // Everything below is called with the loop lock held.

    // The bound "default" metadata, or null when it went.
    void setMetadata(ProxyPtr metadata) { metadata_ = std::move(metadata); }

    // Points `streams` at the capture node and gives back the streams it pointed there before that
    // are no longer among them. True while one of them has not moved yet.
    bool apply(std::uint32_t captureNode, const std::set<std::uint32_t>& streams,
               const RegistryMirror& mirror);
    // Points every stream that has not moved at its capture node again, under the node's other
    // name; gives up on a stream after the last nudge.
    void recheck(const RegistryMirror& mirror);
    // Gives back every stream pointed at the capture node.
    void release(std::uint32_t captureNode, const RegistryMirror& mirror);
    // The stream node went.
    void forgetStream(std::uint32_t stream);

    // The streams of the capture node that the session manager would not move.
    const std::set<std::uint32_t>& unmovable(std::uint32_t captureNode) const;

  private:
    // A stream pointed at a capture node. The session manager moves it when it sees the target;
    // one that looks before the capture node is ready to it keeps the stream where it is and does
    // not look again, so a stream that has not moved is pointed at the node once more, under its
    // other name.
    struct Retarget {
        bool moved = false;
        bool byName = false;  // the target names the node rather than giving its serial
        int nudges = 0;
    };
    struct Capture {
        std::map<std::uint32_t, Retarget> retargeted;  // stream nodes pointed at this capture node
        std::set<std::uint32_t> unmovable;             // streams the session manager would not move
    };

    void setTarget(std::uint32_t subject, const char* value);

    StreamTargetGuard guard_;  // declared first: it ends only after the keys are cleared
    ProxyPtr metadata_;
    std::map<std::uint32_t, Capture> captures_;
};

}  // namespace tavrin::pipewire
