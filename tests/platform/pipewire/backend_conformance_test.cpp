// The backend conformance suite against the PipeWire backend, on a private session each (a test
// takes its server away): real players, and the speakers as the test sink's monitor records them.

#include <signal.h>

#include <memory>
#include <vector>

#include "platform/pipewire/pipewire_backend.h"
#include "support/backend_conformance.h"
#include "support/known_signal.h"
#include "support/subprocess.h"
#include "support/virtual_microphone.h"

namespace tavrin::testing {
namespace {

// Gives the shared conformance tests a PipeWire backend and the means to stage its surroundings.
// One session, started with the harness, serves the players, the speaker recorder and the server
// kill. Processes and microphones stay in member vectors, so they outlive the call that made them.
class PipeWireHarness : public BackendHarness {
  public:
    std::unique_ptr<AudioBackend> makeBackend() override {
        return std::make_unique<pipewire::PipeWireBackend>();
    }
    pid_t play(double frequency) override {
        players_.push_back(session_.play(frequency));
        return players_.back()->pid();
    }
    bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) override {
        // The recorder is made on the first question and then reused, so a test that never asks
        // about the speakers starts none.
        if (!speakers_) {
            speakers_ = std::make_unique<SpeakerRecorder>(session_);
        }
        return speakers_->waitFor(frequency, carry, timeout);
    }
    // SIGKILL cannot be caught, so the daemon gets no chance to shut down in order.
    void loseServer() override { ::kill(session_.daemonPid("pipewire"), SIGKILL); }
    std::optional<std::string> addMicrophone(double frequency) override {
        auto microphone = std::make_unique<VirtualMicrophone>("conformance-mic", "Conformance Microphone");
        const std::string path = session_.dir() + "/" + microphone->name() + ".wav";
        writeWav(path, toneSamples(frequency, 20), 1);
        // The feeding process is held with the players, which keeps it until the harness goes.
        players_.push_back(microphone->feed(path));
        if (!microphone->ok() || !microphone->startFeed()) {
            ADD_FAILURE() << "no virtual microphone";
            return std::nullopt;
        }
        microphones_.push_back(std::move(microphone));
        return microphones_.back()->name();
    }
    // Takes the name addMicrophone returned; an id this harness did not add gives false.
    bool makeDefaultMicrophone(const std::string& id) override {
        for (const auto& microphone : microphones_) {
            if (microphone->name() == id) {
                return microphone->makeDefault();
            }
        }
        return false;
    }

  private:
    // Declared first and so destroyed last, after the microphones, recorder and players.
    AudioSession session_;
    std::vector<std::unique_ptr<Subprocess>> players_;
    std::unique_ptr<SpeakerRecorder> speakers_;
    std::vector<std::unique_ptr<VirtualMicrophone>> microphones_;
};

// The parameter holds a factory, so registering the suite starts no session.
INSTANTIATE_TEST_SUITE_P(PipeWire, BackendConformanceTest,
                         ::testing::Values(Harness{"pipewire",
                                                   [] { return std::make_unique<PipeWireHarness>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::testing
