/*
 * Reconciles a keyed map of PipeWire link objects with the wanted set each time apply() runs, and
 * tracks what the server says about each one. make() sends the request and registers listeners;
 * their callbacks only record the outcome in the Link's flags and, for a change of state or a
 * removal, call onChange_. Nothing is retried from a callback: a failed link waits for the next
 * apply(), and retryPending() tells the caller that one is worthwhile. carries() reads the same
 * flags to answer for a whole node.
 */
#include "platform/pipewire/link_set.h"

#include <spa/utils/result.h>

#include <cerrno>

#include "output/tavrin_logger.h"

namespace tavrin::pipewire {

namespace {

// How often one link is made in all, first time included: a refusal that persists (the ports
// cannot be linked) or someone who keeps unlinking us must not turn into a loop of requests.
constexpr int kLinkAttempts = 4;

// The top bit keeps an ID used as fallback apart from a serial of the same number: port 57 without
// a serial gets 2^63 + 57, while a port whose serial is 57 gets 57. A port the mirror does not
// hold takes the fallback too.
std::uint64_t portKey(std::uint32_t id, const RegistryMirror& mirror) {
    auto port = mirror.ports.find(id);
    if (port != mirror.ports.end() && port->second.serial != 0) {
        return port->second.serial;
    }
    return (std::uint64_t{1} << 63) | id;
}

}  // namespace

LinkSet::Key LinkSet::keyOf(const PortPair& ports, const RegistryMirror& mirror) {
    return {portKey(ports.first, mirror), portKey(ports.second, mirror)};
}

void LinkSet::apply(pw_core* core, const std::set<PortPair>& wanted, const RegistryMirror& mirror) {
    std::map<Key, PortPair> keys;
    for (const PortPair& ports : wanted) {
        keys.emplace(keyOf(ports, mirror), ports);
    }
    // Erasing an entry also drops its attempt count, so a link that leaves the wanted set and
    // comes back later starts with all its attempts again.
    std::erase_if(links_, [&](const auto& entry) { return keys.count(entry.first) == 0; });
    for (const auto& [key, ports] : keys) {
        // A new key yields a null pointer here, which marks a link never requested. The Link lives
        // on the heap because the listeners keep its address as their data.
        auto& link = links_[key];
        if (!link) {
            link = std::make_unique<Link>();
            link->set = this;
            link->ports = ports;
            make(core, *link);
            continue;
        }
        // A request still awaiting its answer has neither flag set, so it is left alone and not
        // sent twice.
        if (!link->refused && !link->removed) {
            continue;
        }
        // At most one new attempt per call: the first creation makes the count 1, three later
        // calls raise it to 4, and the next call that finds the link failed reports it, once.
        if (link->attempts < kLinkAttempts) {
            logger()->debug(
                link->removed ? "A link to the capture was removed; making it again"
                              : "Making a refused link to the capture again",
                {{"output_port", std::to_string(ports.first)}, {"input_port", std::to_string(ports.second)}});
            make(core, *link);
        } else if (!link->reportedLost) {
            // Both ports are still there (they are wanted), so this stream's sound is lost.
            link->reportedLost = true;
            LogContext context{{"output_port", std::to_string(ports.first)},
                               {"input_port", std::to_string(ports.second)}};
            if (!link->reason.empty()) {
                context.emplace_back("error", link->reason);
            }
            logger()->error(link->removed
                                ? "A link to the capture keeps being removed; giving up on it, and on the "
                                  "sound it carried"
                                : "Failed to link a stream to the capture; giving up on this link",
                            context);
        }
    }
}

// One inactive link is enough for false, so a stereo stream with its left link active and its
// right one pending does not count yet. A node with no links gives false as well.
bool LinkSet::carries(std::uint32_t nodeId, const RegistryMirror& mirror) const {
    bool any = false;
    for (const auto& [key, link] : links_) {
        auto port = mirror.ports.find(link->ports.first);
        if (port == mirror.ports.end() || port->second.nodeId != nodeId) {
            continue;
        }
        if (!link->active) {
            return false;
        }
        any = true;
    }
    return any;
}

bool LinkSet::retryPending() const {
    for (const auto& [key, link] : links_) {
        if ((link->refused || link->removed) && link->attempts < kLinkAttempts) {
            return true;
        }
    }
    return false;
}

void LinkSet::make(pw_core* core, Link& link) {
    // The hooks come off while the proxy whose listener lists they sit in still exists.
    link.hook.remove();
    link.linkHook.remove();
    link.proxy.reset();
    link.refused = false;
    link.removed = false;
    link.active = false;
    ++link.attempts;
    // The dictionary stores only pointers, so these strings must live until the creation call
    // returns.
    const std::string output = std::to_string(link.ports.first);
    const std::string input = std::to_string(link.ports.second);
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, output.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, input.c_str()),
        // The link belongs to our connection: it goes when we do, even by SIGKILL.
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    link.proxy.reset(static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0)));
    // No proxy means no callback will ever come, so the refusal is recorded here; the attempt has
    // already been counted.
    if (!link.proxy) {
        link.refused = true;
        link.reason = spa_strerror(-errno);
        return;
    }
    // PipeWire keeps the pointer to an event table rather than a copy, hence static storage.
    static const pw_proxy_events events = {
        .version = PW_VERSION_PROXY_EVENTS,
        .removed = &LinkSet::onRemoved,
        .error = &LinkSet::onError,
    };
    libpipewire().pw_proxy_add_listener(link.proxy.get(), link.hook.get(), &events, &link);
    static const pw_link_events linkEvents = {
        .version = PW_VERSION_LINK_EVENTS,
        .info = &LinkSet::onInfo,
    };
    pw_link_add_listener(reinterpret_cast<pw_link*>(link.proxy.get()), link.linkHook.get(), &linkEvents,
                         &link);
}

void LinkSet::onInfo(void* data, const pw_link_info* info) {
    if (info != nullptr && (info->change_mask & PW_LINK_CHANGE_MASK_STATE) != 0) {
        auto* link = static_cast<Link*>(data);
        const bool active = info->state == PW_LINK_STATE_ACTIVE;
        // Only a real transition is passed on; repeated reports of the same state do not call
        // onChange_.
        if (active != link->active) {
            link->active = active;
            if (link->set->onChange_) {
                link->set->onChange_();
            }
        }
    }
}

void LinkSet::onError(void* data, int, int res, const char* message) {
    // Most refusals name a port that has just gone (a stream that ended or was laid out again): the
    // next plan no longer wants the link. One that is still wanted is made again, and reported as a
    // loss only when it never succeeds.
    auto* link = static_cast<Link*>(data);
    link->refused = true;
    link->reason = message != nullptr && *message != '\0' ? message : spa_strerror(res);
    logger()->debug("The audio server refused a link to the capture",
                    {{"output_port", std::to_string(link->ports.first)},
                     {"input_port", std::to_string(link->ports.second)},
                     {"error", link->reason},
                     {"code", spa_strerror(res)}});
}

// The flags are set before onChange_ runs, so a carries() call from it already sees the loss. The
// proxy itself stays until make() or an erase replaces or drops it.
void LinkSet::onRemoved(void* data) {
    auto* link = static_cast<Link*>(data);
    link->removed = true;
    link->active = false;
    if (link->set->onChange_) {
        link->set->onChange_();
    }
}

}  // namespace tavrin::pipewire
