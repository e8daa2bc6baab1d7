// The backend conformance suite against the PulseAudio backend: on a private PulseAudio daemon
// (scripts/pulse-session), and on pipewire-pulse in a private PipeWire session, each a server of
// the test's own (a test takes its server away). Real players (paplay), and the speakers as the
// test sink's monitor records them.

#include <signal.h>

#include <memory>
#include <vector>

#include "platform/pulseaudio/pulse_session.h"
#include "platform/pulseaudio/pulseaudio_backend.h"
#include "support/backend_conformance.h"
#include "support/subprocess.h"

namespace tavrin::testing {
namespace {

class PulseAudioHarness : public BackendHarness {
  public:
    std::unique_ptr<AudioBackend> makeBackend() override {
        return std::make_unique<pulseaudio::PulseAudioBackend>();
    }
    pid_t play(double frequency) override {
        players_.push_back(session_.play(frequency));
        return players_.back()->pid();
    }
    bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) override {
        if (!speakers_) {
            speakers_ = std::make_unique<PulseSinkRecorder>();
        }
        return speakers_->waitFor(frequency, carry, timeout);
    }
    void loseServer() override { ::kill(session_.daemonPid(), SIGKILL); }

  private:
    PulseSession session_;
    std::vector<std::unique_ptr<Subprocess>> players_;
    std::unique_ptr<PulseSinkRecorder> speakers_;
};

// The same backend on PipeWire's own PulseAudio server, which is what it meets when forced there.
class PipeWirePulseHarness : public BackendHarness {
  public:
    PipeWirePulseHarness() : session_(AudioSession::Private{}) {}

    std::unique_ptr<AudioBackend> makeBackend() override {
        return std::make_unique<pulseaudio::PulseAudioBackend>();
    }
    pid_t play(double frequency) override {
        players_.push_back(session_.playWith(Player::paplay, frequency));
        return players_.back()->pid();
    }
    bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) override {
        if (!speakers_) {
            speakers_ = std::make_unique<SpeakerRecorder>(session_);
        }
        return speakers_->waitFor(frequency, carry, timeout);
    }
    void loseServer() override { ::kill(session_.daemonPid("pipewire-pulse"), SIGKILL); }

  private:
    AudioSession session_;
    std::vector<std::unique_ptr<Subprocess>> players_;
    std::unique_ptr<SpeakerRecorder> speakers_;
};

std::vector<Harness> harnesses() {
    std::vector<Harness> all;
    // Without the unpacked daemon only the PulseAudioDaemon test below runs, and skips saying why.
    if (PulseSession::daemonAvailable()) {
        all.push_back(Harness{"pulseaudio", [] { return std::make_unique<PulseAudioHarness>(); }});
    }
    all.push_back(Harness{"pipewire_pulse", [] { return std::make_unique<PipeWirePulseHarness>(); }});
    return all;
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, BackendConformanceTest, ::testing::ValuesIn(harnesses()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseAudioDaemon, StartsPrivatelyAndAnswers) {
    if (!PulseSession::daemonAvailable()) {
        GTEST_SKIP() << "no PulseAudio daemon to test against: scripts/install-deps --tests unpacks one";
    }
    PulseSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const std::string info = session.pactl({"info"});
    EXPECT_NE(info.find("Default Sink: tavrin-test-sink"), std::string::npos) << info;
    EXPECT_EQ(info.find("PipeWire"), std::string::npos) << "a PipeWire server answered: " << info;
}

}  // namespace
}  // namespace tavrin::testing
