#pragma once

// The links of ours that feed one capture node. Given the wanted set, it makes the links that do
// not exist yet and destroys those no longer wanted. A link the server refuses is logged with the
// server's reason and made again on a later call, a few times; one that the server removed (its
// port went, or someone else unlinked it) is not made again while it stays wanted.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/pipewire/link_policy.h"
#include "platform/pipewire/pipewire_handles.h"

namespace tavrin::pipewire {

class LinkSet {
  public:
    LinkSet() = default;
    LinkSet(const LinkSet&) = delete;
    LinkSet& operator=(const LinkSet&) = delete;

    // Called with the loop lock held.
    void apply(pw_core* core, const std::set<PortPair>& wanted);
    // A refused link waits to be made again.
    bool retryPending() const;
    // Destroys every link (with the loop lock held); the server removes them.
    void clear() { links_.clear(); }

  private:
    struct Link {
        PortPair ports;
        ProxyPtr proxy;
        ListenerHook hook;
        int attempts = 0;
        bool refused = false;  // the server answered the creation with an error
    };

    void make(pw_core* core, Link& link);
    static void onError(void* data, int seq, int res, const char* message);

    std::map<PortPair, std::unique_ptr<Link>> links_;
};

}  // namespace tavrin::pipewire
