#include "platform/pipewire/link_set.h"

#include <spa/utils/result.h>

#include <cerrno>

#include "output/tavrin_logger.h"

namespace tavrin::pipewire {

namespace {

// How often a refused link is made in all: a refusal that persists (the ports cannot be linked)
// must not turn into a loop of requests and error lines.
constexpr int kLinkAttempts = 3;

}  // namespace

void LinkSet::apply(pw_core* core, const std::set<PortPair>& wanted) {
    std::erase_if(links_, [&](const auto& entry) { return wanted.count(entry.first) == 0; });
    for (const PortPair& ports : wanted) {
        auto& link = links_[ports];
        if (!link) {
            link = std::make_unique<Link>();
            link->ports = ports;
            make(core, *link);
        } else if (link->refused && link->attempts < kLinkAttempts) {
            make(core, *link);
        }
    }
}

bool LinkSet::retryPending() const {
    for (const auto& [ports, link] : links_) {
        if (link->refused && link->attempts < kLinkAttempts) {
            return true;
        }
    }
    return false;
}

void LinkSet::make(pw_core* core, Link& link) {
    link.hook.remove();
    link.proxy.reset();
    link.refused = false;
    ++link.attempts;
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
    if (!link.proxy) {
        link.refused = true;
        logger()->error("Failed to link a stream to the capture",
                        {{"output_port", output}, {"input_port", input}, {"error", spa_strerror(-errno)}});
        return;
    }
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = &LinkSet::onError;
        return e;
    }();
    pw_proxy_add_listener(link.proxy.get(), link.hook.get(), &events, &link);
}

void LinkSet::onError(void* data, int, int res, const char* message) {
    auto* link = static_cast<Link*>(data);
    link->refused = true;
    const bool last = link->attempts >= kLinkAttempts;
    logger()->error(last ? "Failed to link a stream to the capture; giving up on this link"
                         : "Failed to link a stream to the capture; trying again",
                    {{"output_port", std::to_string(link->ports.first)},
                     {"input_port", std::to_string(link->ports.second)},
                     {"error", message != nullptr && *message != '\0' ? message : spa_strerror(res)},
                     {"code", spa_strerror(res)}});
}

}  // namespace tavrin::pipewire
