/*
 * Builds a client connection to the PipeWire server in stages (library, thread loop, context,
 * core) and takes them down again in reverse. The loop thread runs the core callbacks, which note
 * what arrived and signal the loop; a caller waiting in roundTrip() wakes, looks at the same
 * fields and goes on. A lost connection is kept in failed_, which nothing here sets back, so later
 * round trips fail at once. The destructor runs close(), which also copes with an open() that
 * stopped halfway.
 */
#include "platform/pipewire/pipewire_connection.h"

#include <cerrno>
#include <cstring>

namespace tavrin::pipewire {

PipeWireConnection::~PipeWireConnection() {
    close();
}

Expected<void, std::string> PipeWireConnection::open(const std::string& loopName,
                                                     std::chrono::milliseconds timeout,
                                                     Scheduling scheduling) {
    if (auto loaded = loadLibpipewire(); !loaded) {
        return unexpected("cannot load the PipeWire client library: " + loaded.error().message);
    }
    loop_.reset(libpipewire().pw_thread_loop_new(loopName.c_str(), nullptr));
    if (!loop_) {
        return unexpected(std::string("cannot create a thread loop: ") + std::strerror(errno));
    }
    const auto makeContext = [&](const char* configName) {
        context_.reset(
            libpipewire().pw_context_new(libpipewire().pw_thread_loop_get_loop(loop_.get()),
                                         libpipewire().pw_properties_new(PW_KEY_CONFIG_NAME, configName,
                                                                         PW_KEY_APP_NAME, "tavrin", nullptr),
                                         0));
    };
    // PipeWire 0.3 keeps the real-time module in a configuration of its own; from 1.0 on the plain
    // client configuration loads it (where the system allows real-time scheduling at all) and the
    // other one is gone.
    if (scheduling == Scheduling::realtimeData) {
        makeContext("client-rt.conf");
    }
    // Still empty for a plain connection, and also when the real-time configuration gave no
    // context.
    if (!context_) {
        makeContext("client.conf");
    }
    if (!context_) {
        return unexpected(std::string("cannot create a context: ") + std::strerror(errno));
    }
    if (libpipewire().pw_thread_loop_start(loop_.get()) < 0) {
        return unexpected(std::string("cannot start the loop thread"));
    }
    started_ = true;

    // The loop thread runs from here on, so the core is set up and used under its lock.
    LoopLock lock(loop_.get());
    core_.reset(libpipewire().pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) {
        return unexpected(std::string("cannot connect to the PipeWire server: ") + std::strerror(errno));
    }
    static const pw_core_events events = {
        .version = PW_VERSION_CORE_EVENTS,
        .done = &PipeWireConnection::onCoreDone,
        .error = &PipeWireConnection::onCoreError,
    };
    pw_core_add_listener(core_.get(), coreHook_.get(), &events, this);
    if (!roundTrip(timeout)) {
        return unexpected(std::string("the PipeWire server does not answer"));
    }
    return {};
}

bool PipeWireConnection::roundTrip(std::chrono::milliseconds timeout) {
    if (!core_ || failed_) {
        return false;
    }
    // Cleared before the sync goes out. The caller's lock keeps the answer from being dispatched
    // until the wait, when pendingSeq_ is already stored.
    pendingDone_ = false;
    pendingSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
    // The wait also ends when the connection fails, so pendingDone_ is asked once more: a loss
    // gives false.
    return waitUntil([this] { return pendingDone_ || failed_.load(); }, timeout) && pendingDone_;
}

void PipeWireConnection::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    // PipeWireGraph sends syncs of its own on this core; their answers carry other sequence
    // numbers and must not end this wait.
    if (id == PW_ID_CORE && seq == self->pendingSeq_) {
        self->pendingDone_ = true;
        libpipewire().pw_thread_loop_signal(self->loop_.get(), false);
    }
}

void PipeWireConnection::onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireConnection*>(data);
    // Errors about single objects (a link whose port went away) concern their proxies; only the
    // core's own error means the connection is gone.
    if (id == PW_ID_CORE && res == -EPIPE) {
        self->failed_ = true;
        libpipewire().pw_thread_loop_signal(self->loop_.get(), false);
    }
}

void PipeWireConnection::close() {
    if (started_) {
        // Joins the loop thread, so the lock must not be held here. No callback runs afterwards,
        // and the rest needs no lock.
        libpipewire().pw_thread_loop_stop(loop_.get());
        started_ = false;
    }
    coreHook_.remove();
    core_.reset();
    context_.reset();
    loop_.reset();
}

}  // namespace tavrin::pipewire
