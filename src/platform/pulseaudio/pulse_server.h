#pragma once

// One connection to a PulseAudio server on libpulse's threaded main loop, and a mirror of what the
// backend needs of it: the clients, the sinks, the sink inputs (playback streams) and the default
// sink, the sources and the default source. The mirror is filled once when connecting and kept up to date by
// the server's subscription events, so questions about processes are answered without a round trip.
//
// Everything here is read and changed on the loop thread or with the loop's lock held. Listeners
// (the open captures) are told of every change and of the loss of the server on the loop thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/processes/client_process_finder.h"
#include "platform/processes/process_table.h"
#include "platform/pulseaudio/pulse_handles.h"
#include "util/expected.h"

namespace tavrin::pulseaudio {

struct PulseClient {
    // The process on this machine, found from its connection (see ClientProcessFinder); 0 while it
    // cannot be told. Never the PID the client states as it is: a sandboxed client states its own
    // namespace's number.
    pid_t pid = 0;
    processes::ClientClaim claim;
    // The Flatpak it runs in, found from its connection when its process could not be told (every
    // process it could be runs in that Flatpak).
    std::optional<std::string> sandboxAppId;
    // It reached the server through its Pulse-API socket; otherwise it is a module of the server's,
    // or (on pipewire-pulse) a native PipeWire client, known by its credential.
    bool pulseConnection = false;
    std::optional<std::string> applicationName;
    std::optional<std::string> applicationId;
};

struct PulseSinkInput {
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    bool corked = false;
    pid_t pid = 0;  // the process its own application.process.id names, where no namespace hides it; else 0
    std::optional<std::string> applicationName;
    std::optional<std::string> applicationId;
};

struct PulseSink {
    std::string name;
    std::string monitorSource;
    std::uint32_t rate = 0;
    // A null sink of a PulseAudio daemon: it renders as far ahead as the longest latency allowed
    // (two seconds unless a client asks for less), and takes a shorter one up only at its next
    // wake-up, where a sound card's sink rewinds at once.
    bool rendersAhead = false;
    bool idle = false;  // nothing plays on it (and it is not suspended)
};

struct PulseSource {
    std::string name;
    std::string description;
    bool monitor = false;  // a sink's monitor: what it plays, never a microphone
};

class PulseServer {
  public:
    class Listener {
      public:
        virtual ~Listener() = default;
        // The mirror changed (a sink input, client or sink came, went or changed).
        virtual void serverChanged() = 0;
        // The connection is gone for good; the reason in the library's words.
        virtual void serverLost(const std::string& reason) = 0;
        // The server told of a new sink input, before the mirror knows more of it: nothing it
        // plays can have been rendered before this moment.
        virtual void sinkInputAppeared(std::uint32_t /*index*/) {}
    };

    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Connects (never starting a server of its own) and fills the mirror.
    Expected<void, std::string> open(const std::string& clientName, std::chrono::milliseconds timeout);

    pa_threaded_mainloop* loop() const { return loop_.get(); }
    pa_context* context() const { return context_.get(); }

    // With the loop's lock held (or on the loop thread) from here on.
    bool isConnected() const { return connected_; }
    const std::string& lostReason() const { return lostReason_; }
    // The server's own name: "pulseaudio", or "PulseAudio (on PipeWire ...)" for pipewire-pulse.
    const std::string& serverName() const { return serverName_; }
    const std::map<std::uint32_t, PulseClient>& clients() const { return clients_; }
    const std::map<std::uint32_t, PulseSinkInput>& sinkInputs() const { return sinkInputs_; }
    const std::map<std::uint32_t, PulseSink>& sinks() const { return sinks_; }
    const std::map<std::uint32_t, PulseSource>& sources() const { return sources_; }
    // The default source's name ("" while none is known); the server names a sink's monitor when
    // there is no input.
    const std::string& defaultSourceName() const { return defaultSourceName_; }
    // A source that is not a monitor, by name; null when there is none.
    const PulseSource* inputNamed(const std::string& name) const;
    // The process a sink input plays for: its client's (0 while that is unknown); for one without a
    // client, the process it names itself.
    pid_t ownerOf(const PulseSinkInput& input) const;
    // The default sink's index, or PA_INVALID_INDEX while it is not known.
    std::uint32_t defaultSink() const;
    // The default sink's rate: what captures record at.
    std::uint32_t rate() const;
    // A sink by name, or PA_INVALID_INDEX.
    std::uint32_t sinkNamed(const std::string& name) const;

    void addListener(Listener* listener) { listeners_.insert(listener); }
    void removeListener(Listener* listener) { listeners_.erase(listener); }

    // Waits, the lock held, until `done` answers true, the connection is lost or `timeout` passed;
    // what `done` answers last.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits (the lock held, bounded) until the operation ran; false when it did not.
    bool wait(pa_operation* operation, std::chrono::milliseconds timeout);
    // Wakes waiters: for callbacks of operations that waiters wait for.
    void signal() { libpulse().pa_threaded_mainloop_signal(loop_.get(), 0); }

  private:
    static void onState(pa_context* context, void* data);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* data);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* data);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* data);
    static void onClientInfo(pa_context* context, const pa_client_info* info, int eol, void* data);
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* data);
    static void onSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* data);
    static void onInitialDone(pa_context* context, int success, void* data);

    void changed();
    // Finds the processes of clients not known yet.
    void findClients();
    // Runs an operation whose result arrives through the mirror's callbacks, not waited for.
    void launch(pa_operation* operation);

    MainloopPtr loop_;
    ContextPtr context_;
    bool connected_ = false;
    bool failed_ = false;
    bool synced_ = false;
    std::string lostReason_;

    std::map<std::uint32_t, PulseClient> clients_;
    std::map<std::uint32_t, PulseSinkInput> sinkInputs_;
    std::map<std::uint32_t, PulseSink> sinks_;
    std::map<std::uint32_t, PulseSource> sources_;
    std::string defaultSinkName_;
    std::string defaultSourceName_;
    std::string serverName_;
    std::uint32_t serverRate_ = 0;
    std::string serverPath_;  // the unix socket we reached the server at

    processes::SystemProcessTable processTable_;
    processes::ClientProcessFinder finder_{processTable_};

    std::set<Listener*> listeners_;
};

}  // namespace tavrin::pulseaudio
