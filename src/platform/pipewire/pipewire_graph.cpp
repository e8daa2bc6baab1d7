#include "platform/pipewire/pipewire_graph.h"

#include <pipewire/extensions/metadata.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "util/tavrin_logger.h"

namespace tavrin::pipewire {

struct PipeWireGraph::Client {
    PipeWireGraph* graph = nullptr;
    ProxyPtr proxy;
    ListenerHook hook;
    std::optional<pid_t> pid;
    std::optional<std::string> bundleId;
    std::optional<std::string> applicationName;
};

struct PipeWireGraph::Node {
    PipeWireGraph* graph = nullptr;
    std::uint32_t id = 0;
    std::string mediaClass;
    std::uint32_t clientId = 0;
    std::string serial;
    std::string name;
    std::optional<pid_t> ownPid;
    std::optional<std::string> applicationName;
    bool dontReconnect = false;
    pw_node_state state = PW_NODE_STATE_SUSPENDED;
    ProxyPtr proxy;
    ListenerHook hook;
};

struct PipeWireGraph::Port {
    std::uint32_t nodeId = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;
};

struct PipeWireGraph::OwnedLink {
    ProxyPtr proxy;
    ListenerHook hook;
    bool gone = false;  // refused or removed by the server: not made again while the ports stay
};

// A stream pointed at a capture node. The session manager moves it when it sees the target; one
// that looks before the capture node is ready to it keeps the stream where it is and does not look
// again, so a stream that has not moved is pointed at the node once more, under its other name.
struct Retarget {
    bool moved = false;
    bool byName = false;  // the target names the node rather than giving its serial
    int nudges = 0;
};

struct PipeWireGraph::Capture {
    std::uint32_t nodeId = 0;
    StreamSelection selection;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<OwnedLink>> links;
    std::map<std::uint32_t, Retarget> retargeted;  // stream nodes pointed at this capture node
    std::set<std::uint32_t> unmovable;             // streams the session manager would not move
};

namespace {

// How often a stream that has not moved is pointed at the capture node again, and how many times
// before it is captured by links of our own instead (and stays audible).
constexpr std::chrono::milliseconds kMoveCheckInterval{250};
constexpr int kMaxNudges = 16;

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

template <typename Integer>
std::optional<Integer> parseInteger(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    Integer value{};
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

bool isTrue(const char* text) {
    return text != nullptr && (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0);
}

bool isAudioStream(const std::string& mediaClass) {
    return mediaClass == "Stream/Output/Audio" || mediaClass == "Stream/Input/Audio";
}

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

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    return events;
}();

}  // namespace

PipeWireGraph::PipeWireGraph(IdAllocator allocateId) : allocateId_(std::move(allocateId)) {}

PipeWireGraph::~PipeWireGraph() {
    if (connection_.loop() == nullptr) {
        return;
    }
    {
        // Proxies go while their connection still stands; the loop lock keeps callbacks out.
        LoopLock lock(connection_.loop());
        if (moveCheck_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(connection_.loop()), moveCheck_);
            moveCheck_ = nullptr;
        }
        for (auto& [id, capture] : captures_) {
            releaseCapture(*capture);
        }
        if (connection_.isConnected()) {
            connection_.roundTrip(std::chrono::milliseconds(1000));
        }
        captures_.clear();
        metadata_.reset();
        ports_.clear();
        nodes_.clear();
        clients_.clear();
        registryHook_.remove();
        coreInfoHook_.remove();
        registry_.reset();
    }
    connection_.close();
}

Expected<void, std::string> PipeWireGraph::open(std::chrono::milliseconds timeout) {
    if (auto opened = connection_.open("tavrin-graph", timeout); !opened) {
        return opened;
    }
    LoopLock lock(connection_.loop());
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.info = &PipeWireGraph::onCoreInfo;
        return events;
    }();
    pw_core_add_listener(connection_.core(), coreInfoHook_.get(), &coreEvents, this);
    registry_.reset(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0)));
    if (!registry_) {
        return unexpected(std::string("cannot read the PipeWire registry"));
    }
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events = kRegistryEvents;
        events.global = &PipeWireGraph::onGlobal;
        events.global_remove = &PipeWireGraph::onGlobalRemove;
        return events;
    }();
    pw_registry_add_listener(reinterpret_cast<pw_registry*>(registry_.get()), registryHook_.get(),
                             &registryEvents, this);
    moveCheck_ =
        pw_loop_add_timer(pw_thread_loop_get_loop(connection_.loop()), &PipeWireGraph::onMoveCheck, this);
    if (moveCheck_ == nullptr) {
        return unexpected(std::string("cannot create a timer on the PipeWire loop"));
    }
    // Two round trips: the first brings the globals, the second the infos of what we bound.
    if (!connection_.roundTrip(timeout) || !connection_.roundTrip(timeout)) {
        return unexpected(std::string("the PipeWire server does not answer"));
    }
    return {};
}

bool PipeWireGraph::isConnected() const {
    return connection_.isConnected();
}

std::uint32_t PipeWireGraph::graphRate() const {
    LoopLock lock(connection_.loop());
    return graphRate_;
}

void PipeWireGraph::onCoreInfo(void* data, const pw_core_info* info) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (info == nullptr) {
        return;
    }
    if (auto rate = parseInteger<std::uint32_t>(lookup(info->props, "default.clock.rate"));
        rate && *rate > 0) {
        self->graphRate_ = *rate;
    }
}

void PipeWireGraph::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                             const spa_dict* props) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        self->addClient(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        self->addNode(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        self->addPort(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        self->addMetadata(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        self->addLink(id, props);
    } else {
        return;
    }
    self->refresh();
}

void PipeWireGraph::onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (auto node = self->nodes_.find(id); node != self->nodes_.end()) {
        node->second->hook.remove();
        self->nodes_.erase(node);
        for (auto& [captureId, capture] : self->captures_) {
            capture->retargeted.erase(id);
            capture->unmovable.erase(id);
        }
    } else if (auto client = self->clients_.find(id); client != self->clients_.end()) {
        client->second->hook.remove();
        self->clients_.erase(client);
    } else if (self->ports_.erase(id) == 0 && self->links_.erase(id) == 0) {
        if (id == self->metadataId_ && self->metadata_) {
            self->metadata_.reset();
            self->metadataId_ = 0;
        } else {
            return;
        }
    }
    self->refresh();
}

void PipeWireGraph::addClient(uint32_t id) {
    auto client = std::make_unique<Client>();
    client->graph = this;
    client->proxy.reset(
        static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                                PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
    if (!client->proxy) {
        return;
    }
    static const pw_client_events events = [] {
        pw_client_events e{};
        e.version = PW_VERSION_CLIENT_EVENTS;
        e.info = [](void* data, const pw_client_info* info) {
            auto* c = static_cast<Client*>(data);
            if (info == nullptr || (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0) {
                return;
            }
            c->pid = parseInteger<pid_t>(lookup(info->props, PW_KEY_APP_PROCESS_ID));
            const char* portal = lookup(info->props, "pipewire.access.portal.app_id");
            const char* appId = lookup(info->props, PW_KEY_APP_ID);
            if (portal != nullptr && *portal != '\0') {
                c->bundleId = portal;
            } else if (appId != nullptr && *appId != '\0') {
                c->bundleId = appId;
            } else {
                c->bundleId.reset();
            }
            const char* name = lookup(info->props, PW_KEY_APP_NAME);
            c->applicationName =
                name != nullptr && *name != '\0' ? std::optional<std::string>(name) : std::nullopt;
            c->graph->refresh();
        };
        return e;
    }();
    pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy.get()), client->hook.get(), &events,
                           client.get());
    clients_[id] = std::move(client);
}

void PipeWireGraph::addNode(uint32_t id, const spa_dict* props) {
    auto node = std::make_unique<Node>();
    node->graph = this;
    node->id = id;
    if (const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS)) {
        node->mediaClass = mediaClass;
    }
    node->clientId = parseInteger<std::uint32_t>(lookup(props, PW_KEY_CLIENT_ID)).value_or(0);
    if (const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL)) {
        node->serial = serial;
    }
    if (const char* name = lookup(props, PW_KEY_NODE_NAME)) {
        node->name = name;
    }
    if (isAudioStream(node->mediaClass)) {
        node->proxy.reset(
            static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                                    PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
        if (node->proxy) {
            static const pw_node_events events = [] {
                pw_node_events e{};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = [](void* data, const pw_node_info* info) {
                    auto* n = static_cast<Node*>(data);
                    if (info == nullptr) {
                        return;
                    }
                    bool changed = false;
                    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0 && n->state != info->state) {
                        n->state = info->state;
                        changed = true;
                    }
                    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
                        n->ownPid = parseInteger<pid_t>(lookup(info->props, PW_KEY_APP_PROCESS_ID));
                        n->dontReconnect = isTrue(lookup(info->props, PW_KEY_NODE_DONT_RECONNECT));
                        const char* name = lookup(info->props, PW_KEY_APP_NAME);
                        n->applicationName = name != nullptr && *name != '\0'
                                                 ? std::optional<std::string>(name)
                                                 : std::nullopt;
                        changed = true;
                    }
                    if (changed) {
                        n->graph->refresh();
                    }
                };
                return e;
            }();
            pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy.get()), node->hook.get(), &events,
                                 node.get());
        }
    }
    nodes_[id] = std::move(node);
}

void PipeWireGraph::addPort(uint32_t id, const spa_dict* props) {
    Port port;
    port.nodeId = parseInteger<std::uint32_t>(lookup(props, PW_KEY_NODE_ID)).value_or(0);
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
    port.monitor = isTrue(lookup(props, PW_KEY_PORT_MONITOR));
    if (const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL)) {
        port.channel = channel;
    }
    ports_[id] = std::move(port);
}

void PipeWireGraph::addMetadata(uint32_t id, const spa_dict* props) {
    const char* name = lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || std::strcmp(name, "default") != 0 || metadata_) {
        return;
    }
    metadata_.reset(
        static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                                PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (metadata_) {
        metadataId_ = id;
    }
}

void PipeWireGraph::addLink(uint32_t id, const spa_dict* props) {
    const auto output = parseInteger<std::uint32_t>(lookup(props, PW_KEY_LINK_OUTPUT_NODE));
    const auto input = parseInteger<std::uint32_t>(lookup(props, PW_KEY_LINK_INPUT_NODE));
    if (output && input) {
        links_[id] = {*output, *input};
    }
}

bool PipeWireGraph::isLinked(std::uint32_t outputNode, std::uint32_t inputNode) const {
    return std::any_of(links_.begin(), links_.end(), [&](const auto& link) {
        return link.second.first == outputNode && link.second.second == inputNode;
    });
}

std::optional<pid_t> PipeWireGraph::pidOfNode(const Node& node) const {
    if (auto client = clients_.find(node.clientId); client != clients_.end() && client->second->pid) {
        return client->second->pid;
    }
    return node.ownPid;
}

void PipeWireGraph::refresh() {
    updateProcessObjects();
    for (auto& [id, capture] : captures_) {
        reconcile(*capture);
    }
}

void PipeWireGraph::updateProcessObjects() {
    std::set<pid_t> pids;
    for (const auto& [id, node] : nodes_) {
        if (!isAudioStream(node->mediaClass)) {
            continue;
        }
        if (auto pid = pidOfNode(*node); pid && *pid > 0) {
            pids.insert(*pid);
        }
    }
    std::erase_if(processObjects_, [&](const auto& entry) { return pids.count(entry.first) == 0; });
    for (pid_t pid : pids) {
        if (processObjects_.count(pid) == 0) {
            processObjects_[pid] = allocateId_();
        }
    }
}

std::vector<hal::AudioObjectID> PipeWireGraph::processObjects() const {
    LoopLock lock(connection_.loop());
    std::vector<hal::AudioObjectID> objects;
    for (const auto& [pid, object] : processObjects_) {
        objects.push_back(object);
    }
    std::sort(objects.begin(), objects.end());
    return objects;
}

std::optional<hal::AudioObjectID> PipeWireGraph::processObjectForPid(pid_t pid) const {
    LoopLock lock(connection_.loop());
    if (auto found = processObjects_.find(pid); found != processObjects_.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::optional<PipeWireGraph::ProcessInfo> PipeWireGraph::processInfo(hal::AudioObjectID object) const {
    LoopLock lock(connection_.loop());
    auto entry = std::find_if(processObjects_.begin(), processObjects_.end(),
                              [&](const auto& e) { return e.second == object; });
    if (entry == processObjects_.end()) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.pid = entry->first;
    std::optional<std::string> clientName;
    for (const auto& [id, node] : nodes_) {
        if (!isAudioStream(node->mediaClass) || pidOfNode(*node) != info.pid) {
            continue;
        }
        if (node->mediaClass == "Stream/Output/Audio" && node->state == PW_NODE_STATE_RUNNING) {
            info.runningOutput = true;
        }
        // The name a stream announces for itself comes before its connection's.
        if (!info.applicationName) {
            info.applicationName = node->applicationName;
        }
        if (auto client = clients_.find(node->clientId); client != clients_.end()) {
            if (!info.bundleId) {
                info.bundleId = client->second->bundleId;
            }
            if (!clientName) {
                clientName = client->second->applicationName;
            }
        }
    }
    if (!info.applicationName) {
        info.applicationName = std::move(clientName);
    }
    return info;
}

void PipeWireGraph::attach(std::uint32_t captureNodeId, StreamSelection selection) {
    LoopLock lock(connection_.loop());
    auto& capture = captures_[captureNodeId];
    if (!capture) {
        capture = std::make_unique<Capture>();
        capture->nodeId = captureNodeId;
    }
    capture->selection = std::move(selection);
    reconcile(*capture);
}

void PipeWireGraph::detach(std::uint32_t captureNodeId) {
    LoopLock lock(connection_.loop());
    auto found = captures_.find(captureNodeId);
    if (found == captures_.end()) {
        return;
    }
    releaseCapture(*found->second);
    captures_.erase(found);
    if (connection_.isConnected()) {
        connection_.roundTrip(std::chrono::milliseconds(1000));
    }
}

void PipeWireGraph::setTarget(std::uint32_t subject, const char* value) {
    if (!metadata_) {
        return;
    }
    if (value != nullptr) {
        guard_.remember(subject, value);
    }
    const bool serial = value != nullptr && parseInteger<std::uint32_t>(value).has_value();
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_.get()), subject, "target.object",
                             value == nullptr ? nullptr
                             : serial         ? "Spa:Id"
                                              : "Spa:String",
                             value);
    if (value == nullptr) {
        guard_.forget(subject);
    }
}

void PipeWireGraph::releaseCapture(Capture& capture) {
    for (const auto& [stream, state] : capture.retargeted) {
        if (nodes_.count(stream) != 0) {
            setTarget(stream, nullptr);
        }
    }
    capture.retargeted.clear();
    capture.links.clear();
}

void PipeWireGraph::reconcile(Capture& capture) {
    const StreamSelection& selection = capture.selection;
    auto captureNode = nodes_.find(capture.nodeId);
    std::map<std::string, std::uint32_t> inputs;
    for (const auto& [id, port] : ports_) {
        if (port.nodeId == capture.nodeId && !port.output) {
            inputs[port.channel] = id;
        }
    }

    std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
    std::set<std::uint32_t> toRetarget;
    const pid_t self = getpid();
    for (const auto& [id, node] : nodes_) {
        if (node->mediaClass != "Stream/Output/Audio") {
            continue;
        }
        const std::optional<pid_t> pid = pidOfNode(*node);
        if (pid == self) {
            continue;
        }
        const bool listed =
            pid && std::find(selection.pids.begin(), selection.pids.end(), *pid) != selection.pids.end();
        if (listed == selection.exclusive) {
            continue;
        }
        // A muted stream is moved onto the capture node by the session manager, which then links
        // it there itself; streams that must not be moved are captured but stay audible.
        if (selection.mute && !node->dontReconnect && capture.unmovable.count(id) == 0 && metadata_ &&
            captureNode != nodes_.end() && !captureNode->second->serial.empty()) {
            toRetarget.insert(id);
            continue;
        }
        for (const auto& [portId, port] : ports_) {
            if (port.nodeId != id || !port.output || port.monitor) {
                continue;
            }
            for (const std::string& channel : captureChannelsFor(port.channel)) {
                if (auto input = inputs.find(channel); input != inputs.end()) {
                    wanted.insert({portId, input->second});
                }
            }
        }
    }

    for (auto link = capture.links.begin(); link != capture.links.end();) {
        link = wanted.count(link->first) == 0 ? capture.links.erase(link) : std::next(link);
    }
    for (const auto& pair : wanted) {
        if (capture.links.count(pair) != 0) {
            continue;
        }
        const std::string output = std::to_string(pair.first);
        const std::string input = std::to_string(pair.second);
        const spa_dict_item items[] = {
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, output.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, input.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
        };
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        auto link = std::make_unique<OwnedLink>();
        link->proxy.reset(static_cast<pw_proxy*>(pw_core_create_object(
            connection_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0)));
        if (link->proxy) {
            static const pw_proxy_events events = [] {
                pw_proxy_events e{};
                e.version = PW_VERSION_PROXY_EVENTS;
                e.removed = [](void* data) { static_cast<OwnedLink*>(data)->gone = true; };
                e.error = [](void* data, int, int, const char*) {
                    static_cast<OwnedLink*>(data)->gone = true;
                };
                return e;
            }();
            pw_proxy_add_listener(link->proxy.get(), link->hook.get(), &events, link.get());
        }
        capture.links[pair] = std::move(link);
    }

    for (auto stream = capture.retargeted.begin(); stream != capture.retargeted.end();) {
        if (toRetarget.count(stream->first) == 0) {
            if (nodes_.count(stream->first) != 0) {
                setTarget(stream->first, nullptr);
            }
            stream = capture.retargeted.erase(stream);
        } else {
            ++stream;
        }
    }
    bool waiting = false;
    for (std::uint32_t stream : toRetarget) {
        auto [entry, added] = capture.retargeted.try_emplace(stream);
        if (added) {
            setTarget(stream, captureNode->second->serial.c_str());
        }
        // Once moved, a stream is left where it goes: the user may move it on.
        entry->second.moved = entry->second.moved || isLinked(stream, capture.nodeId);
        waiting = waiting || !entry->second.moved;
    }
    if (waiting && !moveCheckArmed_ && moveCheck_ != nullptr) {
        timespec value{0, static_cast<long>(std::chrono::nanoseconds(kMoveCheckInterval).count())};
        timespec interval{0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(connection_.loop()), moveCheck_, &value, &interval,
                             false);
        moveCheckArmed_ = true;
    }
}

void PipeWireGraph::onMoveCheck(void* data, uint64_t) {
    auto* self = static_cast<PipeWireGraph*>(data);
    self->moveCheckArmed_ = false;
    self->checkMoves();
}

void PipeWireGraph::checkMoves() {
    for (auto& [captureId, capture] : captures_) {
        auto captureNode = nodes_.find(capture->nodeId);
        if (captureNode == nodes_.end()) {
            continue;
        }
        const Node& target = *captureNode->second;
        for (auto stream = capture->retargeted.begin(); stream != capture->retargeted.end();) {
            Retarget& state = stream->second;
            if (state.moved || isLinked(stream->first, capture->nodeId)) {
                state.moved = true;
                ++stream;
            } else if (state.nudges < kMaxNudges) {
                // Both forms name the same node, so a session manager that already moved the
                // stream leaves it there; the change makes one that missed the target look again.
                ++state.nudges;
                state.byName = !state.byName && !target.name.empty();
                setTarget(stream->first, state.byName ? target.name.c_str() : target.serial.c_str());
                ++stream;
            } else {
                setTarget(stream->first, nullptr);
                capture->unmovable.insert(stream->first);
                std::string pid = "unknown";
                if (auto node = nodes_.find(stream->first); node != nodes_.end()) {
                    if (auto owner = pidOfNode(*node->second)) {
                        pid = std::to_string(*owner);
                    }
                }
                logger()->error(
                    "The session manager did not move a stream to the capture; it is captured unmuted",
                    {{"pid", pid}});
                stream = capture->retargeted.erase(stream);
            }
        }
        reconcile(*capture);
    }
}

}  // namespace tavrin::pipewire
