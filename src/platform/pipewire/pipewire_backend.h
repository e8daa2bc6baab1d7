#pragma once

// tavrin's audio backend on PipeWire. The processes come from the graph's registry mirror; a
// capture is a recording stream of ours (a node nothing links on its own) into which the graph
// links the selected playback streams, and onto whose mute sink it moves the muted ones.
//
// The graph is one connection for the whole run, made on first use. When it is lost, every
// capture ends (once what it holds is delivered), and the graph is made again on the next call
// once no capture is left; after a failed attempt calls fail at once for a while.

#include <memory>
#include <mutex>
#include <set>

#include "core/audio_backend.h"
#include "core/audio_backend_table.h"
#include "core/reconnect_throttle.h"

namespace tavrin::pipewire {

class PipeWireGraph;
class PipeWireCaptureStream;

class PipeWireBackend : public AudioBackend {
  public:
    PipeWireBackend();
    ~PipeWireBackend() override;
    PipeWireBackend(const PipeWireBackend&) = delete;
    PipeWireBackend& operator=(const PipeWireBackend&) = delete;

    Expected<void, Error> connect() override;
    std::uint32_t sampleRate() const override;
    Expected<std::vector<pid_t>, Error> processes() override;
    Expected<BackendProcess, Error> describe(pid_t pid) override;
    Expected<std::vector<BackendProcess>, Error> clientsWithoutProcess() override;
    Expected<std::vector<BackendMicrophone>, Error> microphones() override;
    Expected<std::unique_ptr<BackendCapture>, Error> openCapture(const CaptureRequest& request) override;

    // Whether the server plays the desktop's audio: it has a sink (see PipeWireGraph::hasSink).
    bool hasSink();

  private:
    // The graph, connected on first use; null when no server answers.
    PipeWireGraph* graph();
    void onGraphLost(const std::string& reason);
    void forget(PipeWireCaptureStream* capture);

    std::unique_ptr<PipeWireGraph> graph_;
    ReconnectThrottle reconnect_;

    // The open captures, told when the graph is lost. The graph's thread reads the set, so it has a
    // lock of its own, never held while calling into the graph.
    std::mutex capturesMutex_;
    std::set<PipeWireCaptureStream*> captures_;
};

// The stream target guard is this executable started again under its own name. Runs it (and does
// not return) when this process is one.
void runHelperIfAsked(const char* argv0);

// The backend's entry in the table of backends. Its probe is certain when the server has a sink,
// weak when it answers without one (a PipeWire beside another audio server, as for screen sharing).
AudioBackendEntry backendEntry();

}  // namespace tavrin::pipewire
