#pragma once

// tavrin's audio backend on PulseAudio, for systems whose audio server is PulseAudio rather than
// PipeWire. The processes come from a mirror of the server's clients and sink inputs kept by its
// subscription events; a capture records each selected sink input on its own and mixes them (see
// pulse_capture.h for why).
//
// The connection is one for the whole run, made on first use. When it is lost, every capture ends
// (once what it holds is delivered), and a new connection is made on the next call once no capture
// is left; after a failed attempt calls fail at once for a while.

#include <memory>
#include <mutex>
#include <set>

#include "core/audio_backend.h"
#include "core/audio_backend_table.h"
#include "core/reconnect_throttle.h"

namespace tavrin::pulseaudio {

class PulseServer;
class PulseCapture;

class PulseAudioBackend : public AudioBackend {
  public:
    // `reportFailures`: a failure to connect is logged as an error (false when only asking whether a
    // server is there; failures after a first connection are logged all the same).
    explicit PulseAudioBackend(bool reportFailures = true);
    ~PulseAudioBackend() override;
    PulseAudioBackend(const PulseAudioBackend&) = delete;
    PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

    Expected<void, Error> connect() override;
    std::uint32_t sampleRate() const override;
    Expected<std::vector<pid_t>, Error> processes() override;
    Expected<BackendProcess, Error> describe(pid_t pid) override;
    Expected<std::vector<BackendProcess>, Error> clientsWithoutProcess() override;
    Expected<std::vector<BackendMicrophone>, Error> microphones() override;
    Expected<std::unique_ptr<BackendCapture>, Error> openCapture(const CaptureRequest& request) override;

    // Whether the connected server is PipeWire's own (pipewire-pulse); false when not connected.
    bool onPipeWire() const;

  private:
    friend class PulseCapture;

    // The server, connected on first use; null when none answers.
    PulseServer* server();
    void forget(PulseCapture* capture);

    std::unique_ptr<PulseServer> server_;
    ReconnectThrottle reconnect_;
    bool reportFailures_ = true;

    std::mutex capturesMutex_;
    std::set<PulseCapture*> captures_;
};

// The mute guard is this executable started again under its own name. Runs it (and does not
// return) when this process is one.
void runHelperIfAsked(const char* argv0);

// The backend's entry in the table of backends. Its probe is certain when the server is
// PulseAudio itself, and a layer over PipeWire's server when pipewire-pulse serves it.
AudioBackendEntry backendEntry();

}  // namespace tavrin::pulseaudio
