#pragma once

// The links of ours that feed one capture node. Given the wanted set, it makes the links that do
// not exist yet and destroys those no longer wanted. A link is known by the serials of its two
// ports, never by their IDs alone: the server hands a gone port's ID to the next port it makes, so
// a stream that was laid out again (a sink that changed its channels, a move) gets new links even
// when its new ports carry the old IDs. A link the server refused is made again on a later call, a
// few times; one that the server removed while both its ports stay (someone else unlinked it) is
// made again too, a few times.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/pipewire/link_policy.h"
#include "platform/pipewire/pipewire_handles.h"
#include "platform/pipewire/registry_mirror.h"

namespace tavrin::pipewire {

class LinkSet {
  public:
    LinkSet() = default;
    LinkSet(const LinkSet&) = delete;
    LinkSet& operator=(const LinkSet&) = delete;

    // Called with the loop lock held. `wanted` names ports by the IDs the mirror has now.
    void apply(pw_core* core, const std::set<PortPair>& wanted, const RegistryMirror& mirror);
    // A refused or removed link waits to be made again.
    bool retryPending() const;
    // Whether the node's ports are linked to the capture and every one of those links is active,
    // so that what the node plays from now on reaches the capture.
    bool carries(std::uint32_t nodeId, const RegistryMirror& mirror) const;
    // Destroys every link (with the loop lock held); the server removes them.
    void clear() { links_.clear(); }
    // Called on the loop thread when a link of the set starts or stops carrying, or is removed.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  private:
    // Output port, input port: each its serial, or its ID (with the top bit set) when the server
    // gave no serial.
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    struct Link {
        LinkSet* set = nullptr;
        PortPair ports;
        ProxyPtr proxy;
        ListenerHook hook;
        ListenerHook linkHook;
        int attempts = 0;      // creations in all
        bool active = false;   // the server says data flows through it
        bool refused = false;  // the server answered the creation with an error
        bool removed = false;  // the server removed the link after making it
        bool reportedLost = false;
        std::string reason;  // the server's words on the last refusal
    };

    static Key keyOf(const PortPair& ports, const RegistryMirror& mirror);
    void make(pw_core* core, Link& link);
    static void onError(void* data, int seq, int res, const char* message);
    static void onRemoved(void* data);
    static void onInfo(void* data, const pw_link_info* info);

    std::map<Key, std::unique_ptr<Link>> links_;
    std::function<void()> onChange_;
};

}  // namespace tavrin::pipewire
