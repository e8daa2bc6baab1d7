// The backend conformance suite against the PipeWire backend, on a private session each (a test
// takes its server away): real players, and the speakers as the test sink's monitor records them.

#include <signal.h>

#include <memory>
#include <vector>

#include "platform/pipewire/pipewire_backend.h"
#include "support/backend_conformance.h"
#include "support/subprocess.h"

namespace tavrin::testing {
namespace {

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
        if (!speakers_) {
            speakers_ = std::make_unique<SpeakerRecorder>(session_);
        }
        return speakers_->waitFor(frequency, carry, timeout);
    }
    void loseServer() override { ::kill(session_.daemonPid("pipewire"), SIGKILL); }

  private:
    AudioSession session_;
    std::vector<std::unique_ptr<Subprocess>> players_;
    std::unique_ptr<SpeakerRecorder> speakers_;
};

INSTANTIATE_TEST_SUITE_P(PipeWire, BackendConformanceTest,
                         ::testing::Values(Harness{"pipewire",
                                                   [] { return std::make_unique<PipeWireHarness>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::testing
