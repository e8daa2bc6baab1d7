#pragma once

// The mute path: points streams at a capture's mute target (our mute sink, whose monitor the
// capture takes; the capture node itself when no sink could be made) through the `target.object`
// key of the "default" metadata, so that the session manager moves them off the speakers onto that
// node, and clears the key to give them back. The target names the node (its unique node.name), never its
// serial: the session manager stores a stream's target per stream key (media.role, application
// name) only when it is given as a serial, and would hand a stored one to every later stream with
// the same key. A stream that has not moved is pointed again on each recheck; one that never moves
// is given up and captured by links instead (it stays audible).
//
// The user's routing wins: a target that someone else sets on a stream we pointed (a settings
// panel, pactl move-sink-input, pw-metadata) is their choice. The stream is left where they sent
// it and captured by links from then on, and its key is theirs: neither a stop nor the guard
// touches it.
//
// A target that the stream had before we pointed it (one the session manager restored for the
// stream's key, or the user's) is put back when we give the stream back, so that the session
// manager, which forgets the remembered target of a key whenever the key's target changes,
// remembers it again.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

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

    // The loop that watches the guard process; close() before it goes.
    void setLoop(pw_loop* loop) { loop_ = loop; }
    // The mirror that names streams in log lines, and what to call when a stream must be captured
    // another way (the user moved it).
    void setGraph(const RegistryMirror* mirror, std::function<void()> changed) {
        mirror_ = mirror;
        changed_ = std::move(changed);
    }
    void close();

    // The bound "default" metadata, or null when it went. When it goes while streams are pointed
    // at a mute target (the session manager died), their targets went with it: that is logged
    // once, and the streams are captured by links until a new metadata comes.
    void setMetadata(ProxyPtr metadata);

    // Points `streams` at `target` (the capture node's mute sink) and gives back the streams it
    // pointed there before that are no longer among them. True while one of them has not moved yet.
    bool apply(std::uint32_t captureNode, std::uint32_t target, const std::set<std::uint32_t>& streams,
               const RegistryMirror& mirror);
    // Points every stream that has not moved at its mute target again; gives up on a stream after
    // the last nudge.
    void recheck(const RegistryMirror& mirror);
    // Gives back every stream pointed at the capture node's mute target.
    void release(std::uint32_t captureNode, const RegistryMirror& mirror);
    // The stream node went (and its metadata keys with it). The guard keeps it on its list: it
    // clears only a key that still names our node.
    void forgetStream(std::uint32_t stream);

    // The streams pointed at the capture node's target that have not moved after a nudge and that
    // nothing plays: the session manager is not taking them on.
    std::set<std::uint32_t> stranded(std::uint32_t captureNode, const RegistryMirror& mirror) const;
    // The streams of the capture node that are captured by links instead: the session manager
    // would not move them, or the user sent them elsewhere.
    const std::set<std::uint32_t>& unmovable(std::uint32_t captureNode) const;

  private:
    // A stream pointed at a mute target. The session manager moves it when it sees the target;
    // one that looks before the target is ready to it keeps the stream where it is and does not
    // look again, so a stream that has not moved is pointed at the target once more.
    struct Retarget {
        bool moved = false;
        int nudges = 0;
    };
    struct Capture {
        std::uint32_t target = 0;                      // the node they are pointed at
        std::map<std::uint32_t, Retarget> retargeted;  // stream nodes pointed at the target
        std::set<std::uint32_t> unmovable;             // streams the session manager would not move
    };

    static void onGuardEvent(void* data, int fd, uint32_t mask);
    static int onProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
    // A stream target key's value in the "default" metadata, with its type.
    struct TargetValue {
        std::string type;
        std::string value;
    };
    using TargetKeys = std::map<std::string, TargetValue>;  // "target.object", "target.node"
    void restore(std::uint32_t subject);
    void userRouted(std::uint32_t subject, const std::string& key);

    void point(std::uint32_t subject, const std::string& target);
    void clear(std::uint32_t subject);
    void writeTarget(std::uint32_t subject, const char* value);
    // What the guard was told, or why it could not be: a guard that has gone (a failed record, or
    // its process ended) is reported once, and the streams are pointed without it.
    void told(const Expected<void, std::string>& result);
    void guardFailed(const std::string& reason);

    StreamTargetGuard guard_;  // declared first: it ends only after the keys are cleared
    pw_loop* loop_ = nullptr;
    spa_source* guardWatch_ = nullptr;  // readable once the guard process has ended
    bool guardReported_ = false;
    ProxyPtr metadata_;
    ListenerHook metadataHook_;
    const RegistryMirror* mirror_ = nullptr;
    std::function<void()> changed_;
    std::map<std::uint32_t, Capture> captures_;
    std::map<std::uint32_t, TargetKeys> targets_;  // what the metadata holds now, per stream
    std::map<std::uint32_t, TargetKeys> before_;   // what a stream we pointed held before
};

}  // namespace tavrin::pipewire
