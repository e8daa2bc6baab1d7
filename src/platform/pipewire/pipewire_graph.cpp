/*
 * Mirrors the PipeWire server's registry and, from that mirror, links the selected applications'
 * streams, a microphone and an echo reference into capture nodes. Events arrive on the loop
 * thread, update the mirror and call changed(), which sends one sync for a whole burst; its answer
 * runs act(), which plans and applies the links of each capture. Public methods that read or
 * change this state from other threads take the loop lock first. attach() adds a capture and acts
 * at once, detach() undoes it, and a one-shot timer runs act() again while something is still
 * waiting. Whether the microphone carries is also told outside act(), as soon as a removal or a
 * link's change shows it.
 */
#include "platform/pipewire/pipewire_graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/node/command.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "output/host_texts.h"
#include "output/message.h"
#include "output/tavrin_logger.h"
#include "platform/pipewire/backend_timeouts.h"

namespace tavrin::pipewire {

namespace {

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// The whole text must be the number: "48000" gives 48000, while null, "", "12ab" and a value too
// large for Integer give nothing, so no caller takes the front of a text for its value.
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

// An empty property counts as a missing one, so that a fallback (the sandbox's application ID,
// then the client's own) is still tried.
std::optional<std::string> nonEmpty(const char* text) {
    return text != nullptr && *text != '\0' ? std::optional<std::string>(text) : std::nullopt;
}

// A client that pipewire-pulse made for a Pulse-API connection: its credential is pipewire-pulse's.
bool isPulseClient(const MirrorClient& client) {
    return client.api == "pipewire-pulse";
}

// The session manager's own connections: WirePlumber marks them as its daemon's.
bool isSessionManager(const spa_dict* props) {
    if (isTrue(lookup(props, "wireplumber.daemon"))) {
        return true;
    }
    const char* name = lookup(props, PW_KEY_APP_NAME);
    // Eleven is the length of "WirePlumber", so a name that merely begins with it matches too.
    return name != nullptr && std::strncmp(name, "WirePlumber", 11) == 0;
}

}  // namespace

// The policy is told our own process ID. The retargeter gets the mirror's address and a callback
// by which its news takes the same way as a registry event, through changed().
PipeWireGraph::PipeWireGraph() : policy_(getpid()) {
    retargeter_.setGraph(&mirror_, [this] { changed(); });
}

PipeWireGraph::~PipeWireGraph() {
    // Without a loop there was never a connection, so no proxy, timer or capture link exists to be
    // released.
    if (connection_.loop() == nullptr) {
        return;
    }
    {
        // Proxies go while their connection still stands; the loop lock keeps callbacks out.
        LoopLock lock(connection_.loop());
        if (recheck_ != nullptr) {
            pw_loop_destroy_source(libpipewire().pw_thread_loop_get_loop(connection_.loop()), recheck_);
            recheck_ = nullptr;
        }
        // Streams are released before the sink they were pointed at is destroyed, the same order
        // as in detach().
        for (auto& [id, capture] : captures_) {
            retargeter_.release(id, mirror_);
            capture.links.clear();
            capture.sink.destroy();
        }
        // Lets the server handle the releases before the connection goes, for no longer than the
        // release timeout. After a loss no answer would come, so the wait is left out.
        if (connected_.load()) {
            connection_.roundTrip(kTimeouts.release);
        }
        captures_.clear();
        retargeter_.setMetadata(nullptr);
        retargeter_.close();
        // Each hook goes before its proxy: it is a member of the proxy's listener list and has to
        // leave that list while the proxy still exists.
        settingsHook_.remove();
        settings_.reset();
        defaultsHook_.remove();
        defaults_.reset();
        listened_.clear();
        registryHook_.remove();
        coreHook_.remove();
        registry_.reset();
    }
    // Outside the block above, so that the lock is free again: closing joins the loop thread,
    // which may need the lock to finish.
    connection_.close();
}

Expected<void, std::string> PipeWireGraph::open(std::chrono::milliseconds timeout) {
    // Capture streams share the connection: their data thread asks for real-time scheduling, as
    // audio clients do, so that a busy machine does not make the graph wait for it.
    if (auto opened = connection_.open("tavrin-graph", timeout, PipeWireConnection::Scheduling::realtimeData);
        !opened) {
        return opened;
    }
    LoopLock lock(connection_.loop());
    // Set before the listeners are added, because changed() and act() do nothing while it is
    // false.
    connected_ = true;
    // Static because PipeWire keeps the pointer to the table of callbacks, not a copy; the same
    // holds for the other event tables here.
    static const pw_core_events coreEvents = {
        .version = PW_VERSION_CORE_EVENTS,
        .info = &PipeWireGraph::onCoreInfo,
        .done = &PipeWireGraph::onCoreDone,
        .error = &PipeWireGraph::onCoreError,
    };
    // A second listener on the core that the connection already listens to. Both hear each done
    // and error event, and each picks out its own sequence number.
    pw_core_add_listener(connection_.core(), coreHook_.get(), &coreEvents, this);
    registry_.reset(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0)));
    if (!registry_) {
        return unexpected(std::string("cannot read the PipeWire registry: ") + spa_strerror(-errno));
    }
    static const pw_registry_events registryEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = &PipeWireGraph::onGlobal,
        .global_remove = &PipeWireGraph::onGlobalRemove,
    };
    pw_registry_add_listener(reinterpret_cast<pw_registry*>(registry_.get()), registryHook_.get(),
                             &registryEvents, this);
    retargeter_.setLoop(libpipewire().pw_thread_loop_get_loop(connection_.loop()));
    // Only created here; act() arms it when a capture has something to wait for.
    recheck_ = pw_loop_add_timer(libpipewire().pw_thread_loop_get_loop(connection_.loop()),
                                 &PipeWireGraph::onRecheck, this);
    if (recheck_ == nullptr) {
        return unexpected(std::string("cannot create a timer on the PipeWire loop: ") + spa_strerror(-errno));
    }
    // Two round trips: the first brings the globals, the second the infos of what we bound.
    if (!connection_.roundTrip(timeout) || !connection_.roundTrip(timeout)) {
        return unexpected(std::string("the PipeWire server does not answer"));
    }
    // No capture is attached yet, so this finds the processes of the Pulse clients at once,
    // without waiting for the sync that the first events asked for.
    act();
    return {};
}

// Takes the lock because onCoreInfo() writes the rate on the loop thread.
std::uint32_t PipeWireGraph::graphRate() const {
    LoopLock lock(connection_.loop());
    return graphRate_;
}

void PipeWireGraph::onCoreInfo(void* data, const pw_core_info* info) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (info == nullptr) {
        return;
    }
    // A rate that is missing, unreadable or 0 leaves graphRate_ as it was.
    if (auto rate = parseInteger<std::uint32_t>(lookup(info->props, "default.clock.rate"));
        rate && *rate > 0) {
        self->graphRate_ = *rate;
    }
    if (info->version != nullptr) {
        const std::string_view version(info->version);  // "1.4.2"
        // Stops at the first character that is no digit: "1.4.2" gives 1 and "0.3.65" gives 0.
        // Text without a leading number leaves serverMajor_ alone. checkStart() depends on this
        // value.
        std::from_chars(version.data(), version.data() + version.size(), self->serverMajor_);
    }
}

void PipeWireGraph::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // Answers to the connection's round trips come here too, and only the one to the sync from
    // changed() counts. The flag is cleared before act(), so that whatever changes during it can
    // ask for a new sync.
    if (id == PW_ID_CORE && self->syncPending_ && seq == self->syncSeq_) {
        self->syncPending_ = false;
        self->act();
    }
}

void PipeWireGraph::onCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
    auto* self = static_cast<PipeWireGraph*>(data);
    const std::string reason = message != nullptr && *message != '\0' ? message : spa_strerror(res);
    if (id != PW_ID_CORE) {
        // About one of our proxies: a client or node that went before we bound it, or a link (its
        // own listener reports that).
        logger()->debug("The audio server refused a request",
                        {{"proxy", std::to_string(id)}, {"seq", std::to_string(seq)}, {"error", reason}});
        return;
    }
    if (res == -EPIPE) {
        // The exchange lets only the first report of the loss through, so the error is logged and
        // onLost_ called once. From then on changed() and act() do nothing.
        if (self->connected_.exchange(false)) {
            logger()->error(texts::kServerLost, {{"error", reason}, {"code", spa_strerror(res)}});
            if (self->onLost_) {
                self->onLost_("the connection to the audio server that links the applications was lost");
            }
        }
        return;
    }
    if (res == -ENOENT) {
        // A request about an object that went before the request arrived (a link or stream that
        // the server removed as we let go of it): nothing is lost.
        logger()->debug("The audio server no longer knows an object we asked about",
                        {{"error", reason}, {"code", spa_strerror(res)}});
        return;
    }
    logger()->error("The audio server reported an error", {{"error", reason}, {"code", spa_strerror(res)}});
}

void PipeWireGraph::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                             const spa_dict* props) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // Makes the entry while it is still empty: onClientInfo() fills it later and ignores
        // clients that the mirror does not hold.
        self->mirror_.clients[id];
        self->listen(id, ProxyPtr(self->bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT)), true);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        self->addNode(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        self->addPort(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        self->addMetadata(id, props);
        // addMetadata() calls changed() itself where it matters, so the common call below is
        // skipped.
        return;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        self->addLink(id, props);
    } else {
        // Other kinds of objects (devices, factories, modules) are not mirrored and cost no sync.
        return;
    }
    self->changed();
}

void PipeWireGraph::onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // The listener goes first, so that no further info event arrives for an ID that the mirror is
    // about to drop.
    self->listened_.erase(id);
    bool known = false;
    // Done while the mirror still has the node. The server gives IDs out again, so a later stream
    // with this ID must be reported anew and not taken for the old one.
    if (self->mirror_.nodes.count(id) != 0) {
        self->retargeter_.forgetStream(id);
        for (auto& [captureId, capture] : self->captures_) {
            capture.reportedUnmuted.erase(id);
        }
    }
    if (id == self->settingsId_) {
        self->settingsHook_.remove();
        self->settings_.reset();
        self->settingsId_ = SPA_ID_INVALID;
        // Without the settings object the session manager's default holds, the same value that a
        // cleared key gives in onSettingsProperty().
        self->mirror_.streamsMovable = true;
        known = true;
    }
    if (id == self->metadataId_) {
        self->defaultsHook_.remove();
        self->defaults_.reset();
        self->mirror_.defaultSource.clear();
        self->retargeter_.setMetadata(nullptr);
        self->mirror_.defaultMetadata = false;
        self->metadataId_ = SPA_ID_INVALID;
        known = true;
    }
    if (self->mirror_.clients.count(id) != 0) {
        self->pulseClientsChanged_ = true;  // a twin of it may be told apart now
    }
    // The removal stands on the left of the || so that it runs even when the ID was already known
    // as a metadata object.
    known = self->mirror_.remove(id) || known;
    if (known) {
        self->tellMicrophoneCarrying();  // at once: a microphone's port or node that went
        self->changed();
    }
}

// The caller owns the proxy that comes back and wraps it in a ProxyPtr. A failure is logged and
// gives null, which listen() and addMetadata() check for.
pw_proxy* PipeWireGraph::bind(std::uint32_t id, const char* type, std::uint32_t version) {
    auto* proxy = static_cast<pw_proxy*>(
        pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id, type, version, 0));
    if (proxy == nullptr) {
        logger()->debug("Failed to bind a registry object",
                        {{"id", std::to_string(id)}, {"type", type}, {"error", spa_strerror(-errno)}});
    }
    return proxy;
}

// Attaches the info listener of a client or a node and keeps it under the object's ID. Without a
// proxy nothing is stored: the object stays in the mirror, but with only what its registry entry
// said.
void PipeWireGraph::listen(std::uint32_t id, ProxyPtr proxy, bool client) {
    if (!proxy) {
        return;
    }
    // On the heap because its address is the callbacks' data pointer: it must stay the same while
    // the map around it grows.
    auto listened = std::make_unique<Listened>();
    listened->graph = this;
    listened->id = id;
    listened->proxy = std::move(proxy);
    if (client) {
        static const pw_client_events events = {
            .version = PW_VERSION_CLIENT_EVENTS,
            .info = &PipeWireGraph::onClientInfo,
        };
        pw_client_add_listener(reinterpret_cast<pw_client*>(listened->proxy.get()), listened->hook.get(),
                               &events, listened.get());
    } else {
        static const pw_node_events events = {
            .version = PW_VERSION_NODE_EVENTS,
            .info = &PipeWireGraph::onNodeInfo,
        };
        pw_node_add_listener(reinterpret_cast<pw_node*>(listened->proxy.get()), listened->hook.get(), &events,
                             listened.get());
    }
    // Only the pointer moves here, so the address given to the listener stays right. No event
    // comes in between, since the loop is busy with this call.
    listened_[id] = std::move(listened);
}

void PipeWireGraph::onClientInfo(void* data, const pw_client_info* info) {
    auto* listened = static_cast<Listened*>(data);
    PipeWireGraph* self = listened->graph;
    auto client = self->mirror_.clients.find(listened->id);
    // An info event without the properties bit says nothing new about who the client is, and
    // reading it as an update could wipe what is known.
    if (info == nullptr || (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0 ||
        client == self->mirror_.clients.end()) {
        return;
    }
    MirrorClient& c = client->second;
    processes::ClientClaim claim;
    // The first process ID is the client's own word, the second comes from the credentials of its
    // socket. The finder gets both, as they can differ, for instance behind pipewire-pulse or in a
    // sandbox.
    claim.statedPid = parseInteger<pid_t>(lookup(info->props, PW_KEY_APP_PROCESS_ID));
    claim.credentialPid = parseInteger<pid_t>(lookup(info->props, PW_KEY_SEC_PID));
    claim.binary = nonEmpty(lookup(info->props, PW_KEY_APP_PROCESS_BINARY));
    claim.sandboxAppId = nonEmpty(lookup(info->props, "pipewire.access.portal.app_id"));
    claim.sandboxInstance = nonEmpty(lookup(info->props, "pipewire.access.portal.instance_id"));
    // The ID that the sandbox portal vouches for goes before the one the application states about
    // itself.
    c.bundleId = claim.sandboxAppId;
    if (!c.bundleId) {
        c.bundleId = nonEmpty(lookup(info->props, PW_KEY_APP_ID));
    }
    c.applicationName = nonEmpty(lookup(info->props, PW_KEY_APP_NAME));
    const char* api = lookup(info->props, PW_KEY_CLIENT_API);
    c.api = api != nullptr ? api : "";
    c.sessionManager = isSessionManager(info->props);
    if (isPulseClient(c)) {
        // The server accepted it for a process it does not name: found from its connection, with
        // the others, once the burst of events is in. One found keeps its process.
        claim.serverNamesSandboxes = true;
        // An update that changes, say, only the application's name leaves both process IDs equal,
        // and a process found earlier is kept. A change of either one makes it unknown until
        // findPulseClients() has run.
        if (c.claim.statedPid != claim.statedPid || c.claim.credentialPid != claim.credentialPid) {
            c.pid.reset();
        }
        self->pulseClientsChanged_ = true;
    } else {
        c.pid = self->finder_.nativeClient(claim);
    }
    // Stored last: the comparison above needs the previous claim, and the finder needs this one
    // before it is moved away.
    c.claim = std::move(claim);
    self->changed();
}

// Takes in a stream's state and properties, each only when the change mask says it is in this
// event. A state event without a change of running, from idle to suspended for example, causes no
// new plan.
void PipeWireGraph::onNodeInfo(void* data, const pw_node_info* info) {
    auto* listened = static_cast<Listened*>(data);
    PipeWireGraph* self = listened->graph;
    auto node = self->mirror_.nodes.find(listened->id);
    if (info == nullptr || node == self->mirror_.nodes.end()) {
        return;
    }
    MirrorNode& n = node->second;
    bool changed = false;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
        if (info->state == PW_NODE_STATE_ERROR) {
            self->restartFailedStream(*listened, info->error);
        } else if (info->state == PW_NODE_STATE_RUNNING) {
            listened->restarts = 0;  // it runs again: a later failure (the next move) gets its restarts
        }
        // Compared before n.running is overwritten, so that checkStart() runs once per start and
        // not for each event about a stream that already runs. It also comes before changed(), so
        // it judges the links as they stood at the start.
        changed = n.running != (info->state == PW_NODE_STATE_RUNNING);
        n.running = info->state == PW_NODE_STATE_RUNNING;
        if (changed && n.running) {
            self->checkStart(listened->id);
        }
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
        // A node brings no socket credential, so this claim has only what the stream states about
        // itself. ownPid is the node's own and stands beside the process of its client.
        processes::ClientClaim claim;
        claim.statedPid = parseInteger<pid_t>(lookup(info->props, PW_KEY_APP_PROCESS_ID));
        claim.binary = nonEmpty(lookup(info->props, PW_KEY_APP_PROCESS_BINARY));
        n.ownPid = self->finder_.nativeClient(claim);
        n.dontReconnect = isTrue(lookup(info->props, PW_KEY_NODE_DONT_RECONNECT));
        n.dontMove = isTrue(lookup(info->props, "node.dont-move"));
        n.applicationName = nonEmpty(lookup(info->props, PW_KEY_APP_NAME));
        changed = true;
    }
    if (changed) {
        self->changed();
    }
}

void PipeWireGraph::restartFailedStream(Listened& stream, const char* error) {
    // PipeWire 1.4 can fail a stream whose ports the session manager lays out again (a move to a
    // sink of other channels) while it is linked to the capture: it sets a format on a port of the
    // old layout, and the stream then stays silent, on the speakers too, until it is started again.
    // A suspended stream is started again by the server on the ports it has now.
    constexpr int kMaxRestarts = 3;  // in a row, without running between them
    // Streams that no capture selects are left alone; their failures are not tied to our links.
    const bool captured = std::any_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
        return policy_.takes(mirror_, stream.id, entry.second.selection);
    });
    if (!captured || stream.restarts >= kMaxRestarts) {
        return;
    }
    // Counts failures in a row: the first three each get a restart, the fourth is left as it is.
    // onNodeInfo() sets the count back to 0 when the stream runs.
    ++stream.restarts;
    logger()->debug("A captured stream failed to start; starting it again",
                    {{"pid", mirror_.pidTextOfNode(stream.id)}, {"error", error != nullptr ? error : ""}});
    static const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(reinterpret_cast<pw_node*>(stream.proxy.get()), &suspend);
}

void PipeWireGraph::addNode(uint32_t id, const spa_dict* props) {
    MirrorNode& node = mirror_.nodes[id];
    if (const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS)) {
        node.mediaClass = mediaClass;
    }
    // 0 is the ID of the core itself, so a node without a client property matches no client.
    node.clientId = parseInteger<std::uint32_t>(lookup(props, PW_KEY_CLIENT_ID)).value_or(0);
    if (const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL)) {
        node.serial = serial;
    }
    if (const char* name = lookup(props, PW_KEY_NODE_NAME)) {
        node.name = name;
    }
    if (const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION)) {
        node.description = description;
    }
    // Only streams' state and own properties matter: those of devices are not followed.
    if (isAudioStream(node.mediaClass)) {
        listen(id, ProxyPtr(bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE)), false);
    }
}

void PipeWireGraph::addPort(uint32_t id, const spa_dict* props) {
    MirrorPort port;
    port.nodeId = parseInteger<std::uint32_t>(lookup(props, PW_KEY_NODE_ID)).value_or(0);
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    // A port that states no direction is taken for an input, and one without a channel name keeps
    // an empty one.
    port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
    port.monitor = isTrue(lookup(props, PW_KEY_PORT_MONITOR));
    if (const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL)) {
        port.channel = channel;
    }
    port.serial = parseInteger<std::uint64_t>(lookup(props, PW_KEY_OBJECT_SERIAL)).value_or(0);
    mirror_.ports[id] = std::move(port);
}

// Follows two metadata objects: the session manager's settings and the one named "default". Only
// the first of each is taken, until onGlobalRemove() forgets it and a new one may take its place.
void PipeWireGraph::addMetadata(uint32_t id, const spa_dict* props) {
    const char* name = lookup(props, PW_KEY_METADATA_NAME);
    if (name != nullptr && std::strcmp(name, "sm-settings") == 0 && !settings_) {
        settings_.reset(bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA));
        if (settings_) {
            static const pw_metadata_events events = {
                .version = PW_VERSION_METADATA_EVENTS,
                .property = &PipeWireGraph::onSettingsProperty,
            };
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(settings_.get()), settingsHook_.get(),
                                     &events, this);
            settingsId_ = id;
        }
        // No changed() here: the properties arrive as events, and onSettingsProperty() calls it if
        // one alters the setting.
        return;
    }
    if (name == nullptr || std::strcmp(name, "default") != 0 || mirror_.defaultMetadata) {
        return;
    }
    ProxyPtr metadata(bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA));
    if (metadata) {
        // The object is bound twice. The retargeter owns this proxy; the one below is for
        // listening to the defaults, so each can be dropped without the other. If only the second
        // bind fails, the retargeter still has its proxy, but changes of the defaults go unseen.
        retargeter_.setMetadata(std::move(metadata));
        mirror_.defaultMetadata = true;
        metadataId_ = id;
        defaults_.reset(bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA));
        if (defaults_) {
            static const pw_metadata_events events = {
                .version = PW_VERSION_METADATA_EVENTS,
                .property = &PipeWireGraph::onDefaultsProperty,
            };
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(defaults_.get()), defaultsHook_.get(),
                                     &events, this);
        }
        changed();
    }
}

int PipeWireGraph::onDefaultsProperty(void* data, uint32_t subject, const char* key, const char*,
                                      const char* value) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // A null key clears every key: no default then.
    const bool source = key == nullptr || std::strcmp(key, "default.audio.source") == 0;
    // Both are true for a null key, and then both names are cleared below.
    const bool sink = key == nullptr || std::strcmp(key, "default.audio.sink") == 0;
    if (subject != PW_ID_CORE || (!source && !sink)) {
        return 0;
    }
    // The value is JSON: { "name": "NODE-NAME" }.
    std::string name;
    // A null value, text that is not JSON (parsing without exceptions gives a discarded value,
    // which is no object) and a name that is not a string leave the name empty, which means no
    // default. {"name": "mic"} gives "mic".
    if (key != nullptr && value != nullptr) {
        const Json parsed = Json::parse(value, nullptr, false);
        if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) {
            name = parsed["name"].get<std::string>();
        }
    }
    for (std::string* known :
         {source ? &self->mirror_.defaultSource : nullptr, sink ? &self->mirror_.defaultSink : nullptr}) {
        // The server may repeat a value; an equal name asks for no new plan.
        if (known != nullptr && *known != name) {
            *known = name;
            self->changed();
        }
    }
    return 0;
}

int PipeWireGraph::onSettingsProperty(void* data, uint32_t subject, const char* key, const char*,
                                      const char* value) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // A null key clears every setting: the session manager's default (streams move) holds again.
    if (subject != PW_ID_CORE || (key != nullptr && std::strcmp(key, "linking.allow-moving-streams") != 0)) {
        return 0;
    }
    // Only the exact text "false" forbids moving. A removed key or a different value allows it.
    const bool movable = key == nullptr || value == nullptr || std::strcmp(value, "false") != 0;
    if (movable != self->mirror_.streamsMovable) {
        self->mirror_.streamsMovable = movable;
        self->changed();
    }
    return 0;
}

void PipeWireGraph::addLink(uint32_t id, const spa_dict* props) {
    const auto output = parseInteger<std::uint32_t>(lookup(props, PW_KEY_LINK_OUTPUT_NODE));
    const auto input = parseInteger<std::uint32_t>(lookup(props, PW_KEY_LINK_INPUT_NODE));
    // Only the two nodes are kept, not the ports. A link that does not name both is left out of
    // the mirror.
    if (output && input) {
        mirror_.links[id] = MirrorLink{*output, *input};
    }
}

// With forty port events in a row the first one sends the sync and the other thirty-nine return
// here. Nothing is lost by that: act() works from the mirror, which holds all that arrived before
// the answer.
void PipeWireGraph::changed() {
    // Like pw-link: collect what a burst of events says, then act once when the server has
    // answered a sync sent after them.
    if (syncPending_ || !connected_.load()) {
        return;
    }
    const int seq = pw_core_sync(connection_.core(), PW_ID_CORE, 0);
    // The request could not be sent, so no answer would ever start act(); it runs now instead.
    if (seq < 0) {
        act();
        return;
    }
    syncSeq_ = seq;
    syncPending_ = true;
}

// Finds the processes behind Pulse-API clients, whose credential names only pipewire-pulse. The
// flag is cleared first, so a client that stays unfound is not searched for in each act(), but
// again after the next change among the clients.
void PipeWireGraph::findPulseClients() {
    if (!pulseClientsChanged_) {
        return;
    }
    pulseClientsChanged_ = false;
    // One batch per Pulse-API server: pipewire-pulse's connection is the credential of its clients.
    std::map<pid_t, std::vector<processes::PulseClientClaim>> byServer;
    // Whether at least one client still lacks a process. Those already found go into the batch
    // too, with their process, but do not cause a search by themselves.
    bool open = false;
    for (const auto& [id, client] : mirror_.clients) {
        if (isPulseClient(client) && client.claim.credentialPid) {
            byServer[*client.claim.credentialPid].push_back({id, client.claim, client.pid});
            open = open || !client.pid;
        }
    }
    if (!open) {
        return;
    }
    for (const auto& [server, clients] : byServer) {
        for (const auto& [id, pid] : finder_.pulseClients(processes::PulseEndpoint{server, {}}, clients)) {
            mirror_.clients[id].pid = pid;
        }
    }
}

// Brings the links of all captures in line with the mirror. It is run again after each burst of
// changes, so a step that cannot be done yet, such as muting before the sink is known, is simply
// taken up by a later run.
void PipeWireGraph::act() {
    if (!connected_.load()) {
        return;
    }
    // Comes first because the plans select streams by process.
    findPulseClients();
    bool recheck = false;
    for (auto& [id, capture] : captures_) {
        actOn(id, capture, recheck);
    }
    // One timer serves all captures; while it is armed, further requests join it.
    if (recheck && !recheckArmed_ && recheck_ != nullptr) {
        const auto delay = std::chrono::nanoseconds(kTimeouts.recheck);
        // Splits the delay into whole seconds and the rest: 1.5 s would be 1 and 500000000 ns.
        timespec value{static_cast<time_t>(delay.count() / 1000000000),
                       static_cast<long>(delay.count() % 1000000000)};
        // A zero interval makes the timer fire once, and the false below makes the time relative
        // to now.
        timespec interval{0, 0};
        pw_loop_update_timer(libpipewire().pw_thread_loop_get_loop(connection_.loop()), recheck_, &value,
                             &interval, false);
        recheckArmed_ = true;
    }
}

// Gives the node that muted streams are pointed at. Nothing means that the capture does not mute,
// or that its sink is not in the mirror yet; the sink's own registry event then leads to another
// act(). If the sink failed, the capture node itself takes its place.
std::optional<std::uint32_t> PipeWireGraph::muteTarget(std::uint32_t captureNodeId, Capture& capture) {
    if (!capture.selection.mute) {
        return std::nullopt;
    }
    if (!capture.sink.requested()) {
        // A name of its own per run: a target that the session manager stored for a stream key
        // names nothing later.
        std::string name = "tavrin-muted." + std::to_string(getpid()) + "." + std::to_string(captureNodeId);
        // Node IDs are given out again during a server's life but serials are not, so the serial
        // keeps a later capture's sink from getting the same name.
        if (auto node = mirror_.nodes.find(captureNodeId); node != mirror_.nodes.end()) {
            name += "." + node->second.serial;
        }
        capture.sink.create(connection_.core(), name);
    }
    if (capture.sink.failed()) {
        if (!capture.reportedSinkFailure) {
            capture.reportedSinkFailure = true;
            logger()->error(
                "Could not make the sink that muted streams play to; they are pointed at the capture itself, "
                "where some clients stall",
                {{"error", capture.sink.failure()}});
        }
        return captureNodeId;
    }
    return mirror_.nodeNamed(capture.sink.name());
}

// Does everything for one capture: it plans, gathers the wanted port pairs in one set, applies
// them and then points muted streams at the target. `recheck` is shared by all captures, so it may
// only be set here, never cleared.
void PipeWireGraph::actOn(std::uint32_t captureNodeId, Capture& capture, bool& recheck) {
    const std::optional<std::uint32_t> target = muteTarget(captureNodeId, capture);
    const LinkPlan plan =
        policy_.plan(mirror_, captureNodeId, capture.selection, retargeter_.unmovable(captureNodeId), target,
                     retargeter_.stranded(captureNodeId, mirror_));
    std::set<PortPair> links = plan.links;
    capture.linkedStreams.clear();
    // Notes which streams the plan links directly, for checkStart(). The mute sink's own ports are
    // left out, as the sink is no application's stream; with no target each node ID differs from
    // the empty value and all count.
    for (const auto& [output, input] : plan.links) {
        if (auto port = mirror_.ports.find(output);
            port != mirror_.ports.end() && port->second.nodeId != target) {
            capture.linkedStreams.insert(port->second.nodeId);
        }
    }
    if (capture.microphone) {
        const std::optional<std::uint32_t> microphone = policy_.microphoneNode(mirror_, *capture.microphone);
        if (microphone) {
            links.merge(LinkPolicy::microphoneLinks(mirror_, captureNodeId, *microphone));
        }
        // Called without a microphone too, so that a missing one is reported.
        reportMicrophone(capture, microphone);
    }
    if (capture.onReference) {
        const std::optional<std::uint32_t> output = policy_.referenceNode(mirror_);
        std::set<PortPair> reference;
        if (output) {
            reference = LinkPolicy::referenceLinks(mirror_, captureNodeId, *output);
        }
        // The size is passed on before the merge below, which moves the pairs out of `reference`.
        // Without an output it is 0, which the capture takes as silence.
        reportReference(capture, output, reference.size());
        links.merge(reference);
    }
    // The pairs of streams, microphone and reference go in with one call: a pair left out of the
    // set would not count as wanted.
    capture.links.apply(connection_.core(), links, mirror_);
    tellMicrophoneCarrying();
    // Without a target no stream is moved and nothing has to be waited for.
    const bool waiting = target && retargeter_.apply(captureNodeId, *target, plan.retarget, mirror_);
    reportUnmuted(capture, plan);
    recheck = recheck || waiting || capture.links.retryPending();
}

// Speaks only when the microphone changes. The separate flag is needed because an empty node can
// mean either "not looked at yet" or "reported as missing", and the first case must still give the
// error.
void PipeWireGraph::reportMicrophone(Capture& capture, std::optional<std::uint32_t> microphone) {
    if (capture.microphoneReported && microphone == capture.microphoneNode) {
        return;
    }
    capture.microphoneReported = true;
    capture.microphoneNode = microphone;
    if (microphone) {
        const MirrorNode& node = mirror_.nodes.at(*microphone);
        logger()->info(texts::kMicrophoneTaken,
                       {{"device_uid", node.name}, {"device_name", node.description}});
        return;
    }
    // The device asked for, or else the default source. It is empty only if neither has a name,
    // and the message then speaks of the missing default.
    const std::string wanted = capture.microphone->device.value_or(mirror_.defaultSource);
    logger()->error(wanted.empty() ? texts::kNoDefaultMicrophone : texts::kMicrophoneMissing,
                    {{"device_uid", wanted}});
}

// Tells each capture whether its microphone's links deliver audio, and only when the answer
// differs from the last one. It runs after links are applied, when one of them changes and right
// after a removal.
void PipeWireGraph::tellMicrophoneCarrying() {
    for (auto& [id, capture] : captures_) {
        if (!capture.microphoneCarrying) {
            continue;
        }
        const std::optional<std::uint32_t> node = capture.microphoneNode;
        const bool carrying =
            node && mirror_.nodes.count(*node) != 0 && capture.links.carries(*node, mirror_);
        if (capture.toldCarrying != carrying) {
            capture.toldCarrying = carrying;
            capture.microphoneCarrying(carrying);
        }
    }
}

// Passes the reference on when its output or its number of ports changes; the capture scales by
// that number. Going from output 40 straight to 52 counts as a change of output. Going from 40 to
// none and then to 52 does not, because the step in between stores none. The same output with one
// port instead of two is passed on, but with outputChanged false.
void PipeWireGraph::reportReference(Capture& capture, std::optional<std::uint32_t> output,
                                    std::size_t ports) {
    if (capture.referenceReported && output == capture.referenceNode && ports == capture.referencePorts) {
        return;
    }
    // Only a move from one output to another is a change of the echo path; the first output, or
    // one that came back after a moment without any, starts as the canceller does.
    const bool outputChanged =
        capture.referenceReported && output && capture.referenceNode && *output != *capture.referenceNode;
    capture.referenceReported = true;
    capture.referenceNode = output;
    capture.referencePorts = ports;
    capture.onReference(static_cast<std::uint32_t>(ports), outputChanged);
    if (outputChanged) {
        logger()->info(texts::kEchoReferenceChanged, {{"device_uid", mirror_.nodes.at(*output).name}});
    }
}

std::vector<BackendMicrophone> PipeWireGraph::microphones() const {
    LoopLock lock(connection_.loop());
    std::vector<BackendMicrophone> inputs;
    for (const auto& [id, node] : mirror_.nodes) {
        // Leaves out nodes of our own process and nodes without a name, since the name is what a
        // microphone is chosen by.
        if (isMicrophone(node.mediaClass) && !node.name.empty() && mirror_.pidOfNode(node) != getpid()) {
            inputs.push_back({node.name, node.description.empty() ? node.name : node.description,
                              node.name == mirror_.defaultSource});
        }
    }
    return inputs;
}

std::optional<MicrophoneInfo> PipeWireGraph::microphoneOf(std::uint32_t captureNodeId) const {
    LoopLock lock(connection_.loop());
    auto capture = captures_.find(captureNodeId);
    // No value means that there is no such capture or that it takes no microphone. A capture whose
    // microphone is missing at the moment gets an info without ID and name instead.
    if (capture == captures_.end() || !capture->second.microphone) {
        return std::nullopt;
    }
    MicrophoneInfo info;
    if (const auto node = capture->second.microphoneNode; node && mirror_.nodes.count(*node) != 0) {
        info.id = mirror_.nodes.at(*node).name;
        info.name = mirror_.nodes.at(*node).description;
    }
    return info;
}

// Logs once why a stream stays audible, although the plan names the same streams at each act().
// The session manager's ban concerns all streams and is reported once per capture, the other
// reasons once per stream.
void PipeWireGraph::reportUnmuted(Capture& capture, const LinkPlan& plan) {
    for (const auto& [stream, reason] : plan.unmuted) {
        if (reason == Unmuted::movingDisallowed) {
            if (!capture.reportedMovingDisallowed) {
                capture.reportedMovingDisallowed = true;
                logger()->error(
                    "The session manager does not move streams (linking.allow-moving-streams is false); the "
                    "selected streams are captured but stay audible");
            }
            continue;
        }
        // The insertion fails for a stream already reported. onGlobalRemove() takes the ID out
        // again when the node goes.
        if (!capture.reportedUnmuted.insert(stream).second) {
            continue;
        }
        const std::string pid = mirror_.pidTextOfNode(stream);
        logger()->error(reason == Unmuted::dontMove
                            ? "A stream asks not to be moved; it is captured but stays audible"
                            : "A stream must not be reconnected; it is captured but stays audible",
                        {{"pid", pid}});
    }
}

void PipeWireGraph::checkStart(std::uint32_t stream) {
    // The graph starts a stream as soon as one of its links is ready, most often the session
    // manager's to the speakers. Ours are made by another client at about the same time, and what
    // the stream plays before they are ready never reaches the capture: no client can make the
    // graph wait for its own links. Since PipeWire 1.0 a started stream's audio is taken from its
    // first cycle on; before, a stream that had only just started often gave nothing for its first
    // cycles, so that a start before our links were ready was no sign of a loss.
    if (serverMajor_ < 1) {
        return;
    }
    for (auto& [id, capture] : captures_) {
        // When muting, only streams that the last plan linked directly count: one that plays to
        // the mute sink has no link of its own to be late. Otherwise the policy is asked, so that
        // a stream which starts before it was ever planned is noticed too.
        const bool linked = capture.selection.mute ? capture.linkedStreams.count(stream) != 0
                                                   : policy_.takes(mirror_, stream, capture.selection);
        if (linked && !capture.links.carries(stream, mirror_)) {
            logger()->error(
                "A stream started playing before its link to the capture was ready; what it "
                "played until then was not captured",
                {{"pid", mirror_.pidTextOfNode(stream)}});
        }
    }
}

void PipeWireGraph::onRecheck(void* data, uint64_t) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // Cleared before act(), which may have to arm the timer again. The retargeter looks first,
    // because the plan asks it which streams are unmovable or stranded.
    self->recheckArmed_ = false;
    self->retargeter_.recheck(self->mirror_);
    self->act();
}

std::vector<pid_t> PipeWireGraph::audioProcesses() const {
    LoopLock lock(connection_.loop());
    // Our own process ID goes along to the mirror, as in describe(), so both work from the same
    // set of processes.
    const std::set<pid_t> pids = mirror_.audioProcesses(getpid());
    return {pids.begin(), pids.end()};
}

bool PipeWireGraph::hasSink() const {
    LoopLock lock(connection_.loop());
    const auto& nodes = mirror_.nodes;
    return std::any_of(nodes.begin(), nodes.end(), [](const auto& entry) {
        // Our mute sinks call themselves tavrin.
        return entry.second.mediaClass == "Audio/Sink" && entry.second.applicationName != "tavrin";
    });
}

std::optional<MirrorProcess> PipeWireGraph::describe(pid_t pid) const {
    LoopLock lock(connection_.loop());
    // Only processes that audioProcesses() would list are described; for others there is no
    // answer, even if the mirror has a client of theirs.
    if (mirror_.audioProcesses(getpid()).count(pid) == 0) {
        return std::nullopt;
    }
    return mirror_.describe(pid);
}

std::vector<MirrorProcess> PipeWireGraph::clientsWithoutProcess() const {
    LoopLock lock(connection_.loop());
    return mirror_.clientsWithoutProcess();
}

// Registers a capture node, or replaces the settings of one already there, and plans its links
// before returning. The callbacks run with the loop lock held, on the loop thread or, as from the
// act() below, on the caller's. While the connection stands, a new capture's onReference is called
// before attach() returns, with 0 ports if there is no output.
void PipeWireGraph::attach(std::uint32_t captureNodeId, StreamSelection selection,
                           std::optional<MicrophoneRequest> microphone,
                           std::function<void(bool carrying)> microphoneCarrying,
                           std::function<void(std::uint32_t, bool)> onReference) {
    LoopLock lock(connection_.loop());
    Capture& capture = captures_[captureNodeId];
    capture.selection = std::move(selection);
    capture.microphone = std::move(microphone);
    capture.onReference = std::move(onReference);
    if (microphoneCarrying) {
        capture.microphoneCarrying = std::move(microphoneCarrying);
        // A link becomes ready or fails without a registry event that would lead to act(), so the
        // links report it themselves.
        capture.links.setOnChange([this] { tellMicrophoneCarrying(); });
    }
    // The mirror is current: act at once rather than after the next event.
    act();
}

// Undoes attach(); an unknown ID is ignored, so a second call does no harm.
void PipeWireGraph::detach(std::uint32_t captureNodeId) {
    LoopLock lock(connection_.loop());
    auto found = captures_.find(captureNodeId);
    if (found == captures_.end()) {
        return;
    }
    retargeter_.release(captureNodeId, mirror_);
    found->second.links.clear();
    found->second.sink.destroy();
    // Erased before the round trip: waiting gives up the loop lock, and an act() that runs
    // meanwhile would otherwise link the capture again.
    captures_.erase(found);
    if (connected_.load()) {
        // Returns once the server has handled the releases or the time is up, so the caller can
        // then take its node away.
        connection_.roundTrip(kTimeouts.release);
    }
}

}  // namespace tavrin::pipewire
