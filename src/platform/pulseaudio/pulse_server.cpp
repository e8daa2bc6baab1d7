/*
 * Keeps a live copy of the server's sinks, sources, clients and sink inputs, and works out which
 * process owns a stream. open() connects and blocks until the first set of lists is complete.
 * After that, subscription events on the loop thread erase entries or request fresh details, and
 * the info callbacks write the maps and tell the listeners. The loop thread changes these maps, so
 * other threads must hold the main loop's lock to read them or to wait. Losing the connection sets
 * failed_, which also ends a wait in progress.
 */
#include "platform/pulseaudio/pulse_server.h"

#include <sys/time.h>

#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/audio_backend.h"
#include "output/host_texts.h"
#include "output/tavrin_logger.h"

#if defined(__SANITIZE_THREAD__)
// libpulse is not built with ThreadSanitizer, which then sometimes takes the library's own
// locking of memory it allocated for a race; reports inside it are not about our code.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\nrace:libpulse.so\n";
}
#endif

namespace tavrin::pulseaudio {

namespace {

// A null list, a missing key and an empty value all count as absent, so callers can choose a
// fallback by testing the optional alone.
std::optional<std::string> propertyOf(const pa_proplist* list, const char* key) {
    const char* value = list != nullptr ? libpulse().pa_proplist_gets(list, key) : nullptr;
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Takes the whole text or nothing: "1234" gives 1234, while "12a", "0" and "-5" give no value. The
// range is tested before the cast, which could otherwise turn a large number into another
// process's ID.
std::optional<pid_t> pidOfText(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || value <= 0 || value > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

// Returns 0 for a process ID that is absent or unreadable; the rest of the code also uses 0 for an
// unknown process.
pid_t pidOf(const pa_proplist* list) {
    const std::optional<std::string> text = propertyOf(list, PA_PROP_APPLICATION_PROCESS_ID);
    return text ? pidOfText(*text).value_or(0) : 0;
}

// Where a timed wait's deadline lands: the waiter looks at the flag after each wake-up.
struct WaitDeadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};

// The flag is what ends the wait; the signal merely wakes the waiter, which other signals wake
// too.
void onWaitDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* deadline = static_cast<WaitDeadline*>(data);
    deadline->passed = true;
    libpulse().pa_threaded_mainloop_signal(deadline->loop, 0);
}

}  // namespace

PulseServer::PulseServer() = default;

PulseServer::~PulseServer() {
    if (loop_) {
        {
            // The loop thread may be running callbacks, so the listeners and the context go under
            // its lock. The lock must be released before the loop is stopped: stopping joins the
            // loop thread, which needs the lock to finish.
            MainloopLock lock(loop_.get());
            listeners_.clear();
            context_.reset();
        }
        loop_.reset();  // stops the loop thread
    }
}

Expected<void, std::string> PulseServer::open(const std::string& clientName,
                                              std::chrono::milliseconds timeout) {
    if (auto loaded = loadLibpulse(); !loaded) {
        return unexpected("cannot load the PulseAudio client library: " + loaded.error().message);
    }
    loop_.reset(libpulse().pa_threaded_mainloop_new());
    if (!loop_) {
        return unexpected(std::string("cannot create the PulseAudio main loop"));
    }
    libpulse().pa_threaded_mainloop_set_name(loop_.get(), "tavrin-pulse");
    ProplistPtr props(libpulse().pa_proplist_new());
    libpulse().pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, clientName.c_str());
    libpulse().pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, "tavrin");
    context_.reset(libpulse().pa_context_new_with_proplist(
        libpulse().pa_threaded_mainloop_get_api(loop_.get()), clientName.c_str(), props.get()));
    if (!context_) {
        return unexpected(std::string("cannot create the PulseAudio context"));
    }
    // Set before connecting so that no state change is missed. No lock is needed up to here,
    // because the loop thread starts only further down.
    libpulse().pa_context_set_state_callback(context_.get(), &PulseServer::onState, this);
    libpulse().pa_context_set_subscribe_callback(context_.get(), &PulseServer::onEvent, this);
    // Never starts a server: without one the answer is that there is none.
    if (libpulse().pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return unexpected(std::string("cannot connect to the PulseAudio server: ") +
                          libpulse().pa_strerror(libpulse().pa_context_errno(context_.get())));
    }
    if (libpulse().pa_threaded_mainloop_start(loop_.get()) < 0) {
        return unexpected(std::string("cannot start the PulseAudio main loop"));
    }
    MainloopLock lock(loop_.get());
    // Sleeping in waitUntil() gives up the lock, which is what lets the loop thread run onState()
    // and the list callbacks meanwhile.
    const bool ready = waitUntil([this] { return synced_ || failed_; }, timeout);
    // The condition also turns true on a lost connection, so ready alone does not mean success.
    // lostReason_ is filled only for a loss; a timeout needs its own text.
    if (!ready || failed_) {
        std::string reason = failed_ ? lostReason_ : "the PulseAudio server did not answer in time";
        // After a timeout the server might still answer. Dropping the context while the lock is
        // held keeps that late answer from reaching this object.
        context_.reset();
        connected_ = false;
        return unexpected("cannot connect to the PulseAudio server: " + reason);
    }
    return {};
}

void PulseServer::onState(pa_context* context, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    switch (libpulse().pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            self->connected_ = true;
            if (const char* server = libpulse().pa_context_get_server(context)) {
                // "unix:/run/user/1000/pulse/native" is stored as "/run/user/1000/pulse/native".
                // An address that is not an absolute path, such as "tcp:host", leaves serverPath_
                // empty, and findClients() then passes no path on.
                std::string_view path(server);
                if (path.starts_with("unix:")) {
                    path.remove_prefix(5);
                }
                self->serverPath_ = path.starts_with('/') ? std::string(path) : std::string();
            }
            const auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT |
                PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            // Subscribing comes before the lists are requested, so a change made while they are
            // gathered still arrives as an event. Server info goes ahead of the lists because
            // onSinkInfo() and onClientInfo() read serverName_ to tell PipeWire from PulseAudio.
            self->launch(libpulse().pa_context_subscribe(context, mask, nullptr, nullptr));
            self->launch(libpulse().pa_context_get_server_info(context, &PulseServer::onServerInfo, self));
            self->launch(libpulse().pa_context_get_sink_info_list(context, &PulseServer::onSinkInfo, self));
            self->launch(
                libpulse().pa_context_get_source_info_list(context, &PulseServer::onSourceInfo, self));
            self->launch(
                libpulse().pa_context_get_client_info_list(context, &PulseServer::onClientInfo, self));
            self->launch(
                libpulse().pa_context_get_sink_input_info_list(context, &PulseServer::onSinkInputInfo, self));
            // Answers come in order: once this one is in, the lists before it are complete.
            self->launch(libpulse().pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info*, void* me) {
                    auto* server = static_cast<PulseServer*>(me);
                    server->synced_ = true;
                    server->findClients();
                    server->signal();
                },
                self));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            // Only the first loss counts: a second failed or terminated state neither logs nor
            // tells the listeners again.
            if (self->failed_) {
                break;
            }
            self->failed_ = true;
            // Read before the flag is cleared. Only the loss of a connection that had become ready
            // is logged here; an earlier failure reaches the caller as open()'s error.
            const bool wasConnected = self->connected_;
            self->connected_ = false;
            self->lostReason_ = libpulse().pa_strerror(libpulse().pa_context_errno(context));
            if (wasConnected) {
                logger()->error(texts::kServerLost, {{"error", self->lostReason_}});
            }
            // A listener may remove itself while told.
            const std::set<Listener*> listeners = self->listeners_;
            for (Listener* listener : listeners) {
                listener->serverLost(self->lostReason_);
            }
            break;
        }
        default:
            break;
    }
    self->signal();
}

void PulseServer::onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                          void* data) {
    auto* self = static_cast<PulseServer*>(data);
    // One value packs the object type and the kind of event: 0x22 is a removed sink input, 0x12 a
    // changed one. New is 0 in libpulse, so the kind has to be compared under its mask and cannot
    // be tested as a bit.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            if (removed) {
                self->sinkInputs_.erase(index);
                self->changed();
            } else {
                if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) {
                    const std::set<Listener*> listeners = self->listeners_;
                    for (Listener* listener : listeners) {
                        // Listeners get the index before the details are requested, so sinkInputs_
                        // may not hold this input yet.
                        listener->sinkInputAppeared(index);
                    }
                }
                // An event carries no details, only an index. The entry is written, and
                // serverChanged() sent, when the answer reaches onSinkInputInfo().
                self->launch(libpulse().pa_context_get_sink_input_info(context, index,
                                                                       &PulseServer::onSinkInputInfo, self));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_CLIENT:
            if (removed) {
                self->clients_.erase(index);
                self->findClients();  // a twin of it may be told apart now
                self->changed();
            } else {
                self->launch(
                    libpulse().pa_context_get_client_info(context, index, &PulseServer::onClientInfo, self));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            if (removed) {
                self->sinks_.erase(index);
                self->changed();
            } else {
                self->launch(libpulse().pa_context_get_sink_info_by_index(context, index,
                                                                          &PulseServer::onSinkInfo, self));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            if (removed) {
                self->sources_.erase(index);
                self->changed();
            } else {
                self->launch(libpulse().pa_context_get_source_info_by_index(
                    context, index, &PulseServer::onSourceInfo, self));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            self->launch(libpulse().pa_context_get_server_info(context, &PulseServer::onServerInfo, self));
            break;
        default:
            break;
    }
}

void PulseServer::onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    // A failed query passes null, and the last known values then stay.
    if (info != nullptr) {
        self->defaultSinkName_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
        self->defaultSourceName_ = info->default_source_name != nullptr ? info->default_source_name : "";
        self->serverRate_ = info->sample_spec.rate;
        self->serverName_ = info->server_name != nullptr ? info->server_name : "";
        self->changed();
    }
}

void PulseServer::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    // eol is positive after the last entry and negative on failure, and neither brings an entry to
    // store. The other list callbacks follow the same rule.
    if (eol != 0 || info == nullptr) {
        return;
    }
    PulseSink& sink = self->sinks_[info->index];
    sink.name = info->name != nullptr ? info->name : "";
    sink.monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    sink.rate = info->sample_spec.rate;
    // The driver name alone does not decide this: the server must not be PipeWire either.
    // serverName_ therefore has to be known before the sinks arrive.
    sink.rendersAhead = self->serverName_.find("PipeWire") == std::string::npos && info->driver != nullptr &&
                        std::string_view(info->driver) == "module-null-sink.c";
    sink.idle = info->state == PA_SINK_IDLE;
    self->changed();
}

void PulseServer::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol != 0 || info == nullptr) {
        return;
    }
    PulseSource& source = self->sources_[info->index];
    source.name = info->name != nullptr ? info->name : "";
    source.description =
        info->description != nullptr && *info->description != '\0' ? info->description : source.name;
    // inputNamed() passes over these, so a sink's monitor is not returned as an input.
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    self->changed();
}

void PulseServer::onClientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol != 0 || info == nullptr) {
        return;
    }
    // An existing entry is updated in place, so a process or sandbox ID found earlier can outlive
    // a change event.
    PulseClient& client = self->clients_[info->index];
    processes::ClientClaim claim;
    if (const pid_t stated = pidOf(info->proplist); stated > 0) {
        claim.statedPid = stated;
    }
    claim.binary = propertyOf(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    claim.sandboxAppId = propertyOf(info->proplist, "pipewire.access.portal.app_id");
    claim.sandboxInstance = propertyOf(info->proplist, "pipewire.access.portal.instance_id");
    // The two servers mark a client of the PulseAudio protocol differently: PipeWire in the
    // client.api property, PulseAudio in the driver that accepted it. Such clients get their
    // process from findClients(), the others from their credential below.
    const bool onPipeWire = self->serverName_.find("PipeWire") != std::string::npos;
    const bool pulseConnection =
        onPipeWire ? propertyOf(info->proplist, "client.api") == "pipewire-pulse"
                   : info->driver != nullptr && std::string_view(info->driver) == "protocol-native.c";
    if (pulseConnection) {
        // pipewire-pulse names the Flatpak of every client it accepts; PulseAudio names none.
        claim.serverNamesSandboxes = onPipeWire;
        // Compares with the previous claim, so it must run before claim and pulseConnection are
        // overwritten below. A client that stated 500 and now states 501 goes back to pid 0 and is
        // searched for again.
        if (claim.statedPid != client.claim.statedPid || !client.pulseConnection) {
            client.pid = 0;  // one found keeps its process while it states the same
        }
    } else {
        if (const auto credential = propertyOf(info->proplist, "pipewire.sec.pid")) {
            claim.credentialPid = pidOfText(*credential);
        }
        // Without a readable credential, or when the finder has no match, the process stays
        // unknown. The PID the client states is not used in its place.
        client.pid = claim.credentialPid ? self->finder_.nativeClient(claim).value_or(0) : 0;
    }
    client.pulseConnection = pulseConnection;
    client.claim = std::move(claim);
    client.applicationName = propertyOf(info->proplist, PA_PROP_APPLICATION_NAME);
    // The app ID of the peer's sandbox (as the server or its connection tells) comes before the one
    // the client gives.
    if (client.claim.sandboxAppId) {
        client.sandboxAppId = client.claim.sandboxAppId;
    }
    // sandboxAppId is not cleared when this claim has none, so an ID that findClients() learned
    // earlier still wins over the client's own property.
    client.applicationId =
        client.sandboxAppId ? client.sandboxAppId : propertyOf(info->proplist, PA_PROP_APPLICATION_ID);
    // Until the first lists are complete the search is put off; the last answer requested in
    // onState() then runs it once for all clients.
    if (client.pid == 0 && self->synced_) {
        self->findClients();
    }
    self->changed();
}

void PulseServer::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol != 0 || info == nullptr) {
        return;
    }
    PulseSinkInput& input = self->sinkInputs_[info->index];
    input.client = info->client;
    input.sink = info->sink;
    input.corked = info->corked != 0;
    processes::ClientClaim claim;
    // Only an input without a client carries its own process. For the others pid stays 0 here, and
    // ownerOf() goes through the client, whose process may be found later.
    if (const pid_t stated = pidOf(info->proplist); stated > 0 && info->client == PA_INVALID_INDEX) {
        claim.statedPid = stated;
        claim.binary = propertyOf(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        input.pid = self->finder_.nativeClient(claim).value_or(0);
    } else {
        input.pid = 0;
    }
    input.applicationName = propertyOf(info->proplist, PA_PROP_APPLICATION_NAME);
    input.applicationId = propertyOf(info->proplist, PA_PROP_APPLICATION_ID);
    self->changed();
}

void PulseServer::changed() {
    // Listeners may add or remove themselves during the calls, which would disturb a loop over the
    // set itself.
    const std::set<Listener*> listeners = listeners_;
    for (Listener* listener : listeners) {
        listener->serverChanged();
    }
    // Wakes threads in waitUntil(), whose conditions may depend on what has just changed.
    signal();
}

// Searches for all PulseAudio-protocol clients in one call, passing along those already found.
// With client 4 at pid 900 and client 7 at pid 0, both claims go in and 7 makes the search
// necessary; were 7 known too, the function would return early.
void PulseServer::findClients() {
    std::vector<processes::PulseClientClaim> claims;
    bool open = false;
    for (const auto& [index, client] : clients_) {
        if (client.pulseConnection) {
            claims.push_back(
                {index, client.claim, client.pid > 0 ? std::optional(client.pid) : std::nullopt});
            open = open || client.pid == 0;
        }
    }
    if (!open) {
        return;
    }
    processes::PulseEndpoint endpoint;
    if (!serverPath_.empty()) {
        endpoint.paths.push_back(serverPath_);
    }
    std::map<std::uint32_t, std::string> sandboxApps;
    // A client missing from the result keeps the pid it had. One still at 0 is tried again at the
    // next search.
    for (const auto& [index, pid] : finder_.pulseClients(endpoint, claims, &sandboxApps)) {
        clients_[index].pid = pid;
    }
    for (auto& [index, appId] : sandboxApps) {
        PulseClient& client = clients_[index];
        if (!client.sandboxAppId) {
            client.applicationId = appId;  // before whatever the client said of itself
        }
        client.sandboxAppId = std::move(appId);
    }
}

// For requests whose answer comes through a callback, or is not needed. A null operation does no
// harm, because unique_ptr does not call its deleter on null.
void PulseServer::launch(pa_operation* operation) {
    OperationPtr released(operation);  // the library keeps it until it ran
}

// Returns 0 when the owner is unknown: the client is not in the map, or no process has been found
// for it or for the input.
pid_t PulseServer::ownerOf(const PulseSinkInput& input) const {
    if (input.client == PA_INVALID_INDEX) {
        return input.pid;
    }
    const auto client = clients_.find(input.client);
    return client != clients_.end() ? client->second.pid : 0;
}

// Sinks are keyed by index while defaults are known by name, hence the walk. PA_INVALID_INDEX
// means that no sink has this name now.
std::uint32_t PulseServer::sinkNamed(const std::string& name) const {
    for (const auto& [index, sink] : sinks_) {
        if (sink.name == name) {
            return index;
        }
    }
    return PA_INVALID_INDEX;
}

// The pointer leads into sources_ and dies with its entry, so use it under the lock and do not
// keep it across a wait, during which events may erase the source.
const PulseSource* PulseServer::inputNamed(const std::string& name) const {
    for (const auto& [index, source] : sources_) {
        if (source.name == name && !source.monitor) {
            return &source;
        }
    }
    return nullptr;
}

std::uint32_t PulseServer::defaultSink() const {
    return sinkNamed(defaultSinkName_);
}

// The default sink's rate comes first, then the server's, then the constant. A 48000 Hz sink on a
// server set to 44100 gives 48000. An unknown default sink is simply not found in the map and
// falls through.
std::uint32_t PulseServer::rate() const {
    const auto sink = sinks_.find(defaultSink());
    if (sink != sinks_.end() && sink->second.rate > 0) {
        return sink->second.rate;
    }
    return serverRate_ > 0 ? serverRate_ : kDefaultSampleRate;
}

// Call it with the loop's lock held, and not from the loop thread. The wait releases the lock
// while asleep, so callbacks can run, and holds it again before done() is tested.
bool PulseServer::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) {
        return true;
    }
    WaitDeadline deadline{loop_.get()};
    timeval when{};
    libpulse().pa_gettimeofday(&when);
    // Milliseconds become microseconds: a timeout of 250 adds 250000.
    libpulse().pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = libpulse().pa_threaded_mainloop_get_api(loop_.get());
    pa_time_event* timer = api->time_new(api, &when, &onWaitDeadline, &deadline);
    // A wake-up may have any cause, so all three conditions are tested each time. Testing failed_
    // keeps a lost connection from costing the whole timeout.
    while (!done() && !deadline.passed && !failed_) {
        libpulse().pa_threaded_mainloop_wait(loop_.get());
    }
    // The timer points at deadline on this stack frame, so it must be freed before returning.
    api->time_free(timer);
    // Tested once more, so a condition met just as the deadline passed still counts as success.
    return done();
}

// Takes over the caller's reference to the operation, which must not be released again. A null
// operation, as from a request that could not be made, returns false at once.
bool PulseServer::wait(pa_operation* operation, std::chrono::milliseconds timeout) {
    if (operation == nullptr) {
        return false;
    }
    OperationPtr held(operation);
    // Without this callback nothing here would wake the waiter when the operation ends, and it
    // could sleep until the deadline.
    libpulse().pa_operation_set_state_callback(
        operation, [](pa_operation*, void* me) { static_cast<PulseServer*>(me)->signal(); }, this);
    // A cancelled operation also stops running, hence the second test. Done means that the server
    // answered, not that it granted the request.
    return waitUntil([&] { return libpulse().pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                     timeout) &&
           libpulse().pa_operation_get_state(operation) == PA_OPERATION_DONE;
}

}  // namespace tavrin::pulseaudio
