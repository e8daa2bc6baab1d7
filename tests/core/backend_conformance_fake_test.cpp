// The backend conformance suite against the fake audio system: the suite's own check, and the
// behaviours the engine's tests may take for granted of any backend.

#include <memory>

#include "support/backend_conformance.h"
#include "support/fake_audio_backend.h"

namespace tavrin::testing {
namespace {

// Lets the shared suite drive the fake: the suite acts on the audio system through these methods
// and watches the backend for the effect.
class FakeHarness : public BackendHarness {
  public:
    // Every backend made here works on the same system_, so players and microphones added through
    // the harness are there for each of them.
    std::unique_ptr<AudioBackend> makeBackend() override {
        return std::make_unique<FakeAudioBackend>(system_);
    }
    pid_t play(double frequency) override { return system_.addPlayer(frequency); }
    bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Checks before looking at the deadline, so a state that is already right returns true
        // even with a timeout of zero. Otherwise it looks again every 10 ms.
        while (system_.speakersCarry(frequency) != carry) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void loseServer() override { system_.loseServer(); }
    std::optional<std::string> addMicrophone(double frequency) override {
        // Counted up first, so the id and the name share a number: fake-mic-1 is Fake Microphone
        // 1.
        const std::string id = "fake-mic-" + std::to_string(++microphones_);
        system_.addMicrophone(id, "Fake Microphone " + std::to_string(microphones_), frequency);
        return id;
    }
    bool makeDefaultMicrophone(const std::string& id) override {
        system_.setDefaultMicrophone(id);
        return true;
    }

  private:
    FakeAudioSystem system_;
    int microphones_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Fake, BackendConformanceTest,
                         ::testing::Values(Harness{"fake", [] { return std::make_unique<FakeHarness>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::testing
