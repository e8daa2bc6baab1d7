// The backend conformance suite against the PulseAudio backend: on a private PulseAudio daemon
// (scripts/pulse-session), and on pipewire-pulse in a private PipeWire session, each a server of
// the test's own (a test takes its server away). Real players (paplay), and the speakers as the
// test sink's monitor records them.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/pulseaudio/pulse_mute_guard.h"
#include "platform/pulseaudio/pulseaudio_backend.h"
#include "support/audio_session.h"
#include "support/backend_conformance.h"
#include "support/known_signal.h"
#include "support/process_tree.h"
#include "support/pulse_microphone.h"
#include "support/pulse_session.h"
#include "support/sandbox.h"
#include "support/scratch_directory.h"
#include "support/subprocess.h"

namespace tavrin::testing {
namespace {

class PulseAudioHarnessBase : public BackendHarness {
  public:
    // What a tavrin binary needs in its environment to use this server.
    virtual std::vector<std::string> tavrinEnvironment() const = 0;
    // The folder that holds the server's socket and the tone files: what a sandbox needs to play.
    virtual std::string sessionDir() const = 0;
    virtual std::string toneFile(double frequency) = 0;
    // Moves a sink input to `sink` as a user would, with pactl move-sink-input; false when the move
    // failed or was not carried out.
    virtual bool moveAsUser(long input, const std::string& sink) {
        const RunResult moved = runProgram("/usr/bin/pactl", {"move-sink-input", std::to_string(input), sink},
                                           std::chrono::seconds(10));
        return moved.status.exited && moved.status.code == 0;
    }
    std::optional<std::string> addMicrophone(double frequency) override {
        const std::string name = "conformance-mic-" + std::to_string(microphones_.size());
        auto microphone = std::make_unique<PulseMicrophone>(name, "Conformance Microphone");
        if (!microphone->ok()) {
            ADD_FAILURE() << "no virtual microphone";
            return std::nullopt;
        }
        feeds_.push_back(microphone->feed(toneFile(frequency)));
        microphones_.emplace(name, std::move(microphone));
        return name;
    }
    bool makeDefaultMicrophone(const std::string& id) override {
        const auto microphone = microphones_.find(id);
        return microphone != microphones_.end() && microphone->second->makeDefault();
    }

  protected:
    // Before the server goes: the microphones' modules are unloaded from it.
    void dropMicrophones() {
        feeds_.clear();
        microphones_.clear();
    }

  private:
    std::map<std::string, std::unique_ptr<PulseMicrophone>> microphones_;
    std::vector<std::unique_ptr<Subprocess>> feeds_;
};

class PulseAudioHarness : public PulseAudioHarnessBase {
  public:
    // The mute guard runs tavrin's binary: this test program has no guard mode of its own.
    PulseAudioHarness() { pulseaudio::setMuteGuardExecutable(TAVRIN_BINARY); }
    ~PulseAudioHarness() override { dropMicrophones(); }

    std::unique_ptr<AudioBackend> makeBackend() override {
        return std::make_unique<pulseaudio::PulseAudioBackend>();
    }
    pid_t play(double frequency) override {
        players_.push_back(session_.play(frequency));
        waitUntilPlaying(players_.back()->pid(), std::chrono::seconds(3));
        return players_.back()->pid();
    }
    bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) override {
        if (!speakers_) {
            speakers_ = std::make_unique<PulseSinkRecorder>();
        }
        return speakers_->waitFor(frequency, carry, timeout);
    }
    void loseServer() override { ::kill(session_.daemonPid(), SIGKILL); }
    std::vector<std::string> tavrinEnvironment() const override { return {}; }
    std::string sessionDir() const override { return session_.dir(); }
    std::string toneFile(double frequency) override { return session_.toneFile(frequency); }

  private:
    // Declared first so that it is destroyed last: the recorder and the players go before their
    // daemon is stopped and the environment is put back.
    PulseSession session_;
    std::vector<std::unique_ptr<Subprocess>> players_;
    std::unique_ptr<PulseSinkRecorder> speakers_;
};

// The same backend on PipeWire's own PulseAudio server, which is what it meets when forced there.
class PipeWirePulseHarness : public PulseAudioHarnessBase {
  public:
    PipeWirePulseHarness() { pulseaudio::setMuteGuardExecutable(TAVRIN_BINARY); }
    ~PipeWirePulseHarness() override { dropMicrophones(); }

    std::unique_ptr<AudioBackend> makeBackend() override {
        return std::make_unique<pulseaudio::PulseAudioBackend>();
    }
    pid_t play(double frequency) override {
        players_.push_back(session_.playWith(Player::paplay, frequency));
        waitUntilPlaying(players_.back()->pid(), std::chrono::seconds(3));
        return players_.back()->pid();
    }
    bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) override {
        if (!speakers_) {
            speakers_ = std::make_unique<SpeakerRecorder>(session_);
        }
        return speakers_->waitFor(frequency, carry, timeout);
    }
    void loseServer() override { ::kill(session_.daemonPid("pipewire-pulse"), SIGKILL); }
    // tavrin would choose PipeWire here by itself.
    std::vector<std::string> tavrinEnvironment() const override { return {"TAVRIN_AUDIO_BACKEND=pulse"}; }
    std::string sessionDir() const override { return session_.dir(); }
    std::string toneFile(double frequency) override { return session_.toneFile(frequency, 0.5); }
    // pipewire-pulse sometimes acknowledges a move that it does not carry out: tried again then.
    bool moveAsUser(long input, const std::string& sink) override {
        return pactlMove(static_cast<int>(input), sink).has_value();
    }

  private:
    // First for the same reason as in PulseAudioHarness: the recorder is built from this session
    // and, like the players, has to go before it.
    AudioSession session_;
    std::vector<std::unique_ptr<Subprocess>> players_;
    std::unique_ptr<SpeakerRecorder> speakers_;
};

// Called once for each of the two suites that use it, while the tests are being listed. An entry
// holds a name and a function that makes the harness, so no server is started until a test calls
// make().
std::vector<Harness> harnesses() {
    std::vector<Harness> all;
    // Without the unpacked daemon only the PulseAudioDaemon test below runs, and skips saying why.
    if (PulseSession::daemonAvailable()) {
        all.push_back(Harness{"pulseaudio", [] { return std::make_unique<PulseAudioHarness>(); }});
    }
    // The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, hence no hyphen.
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
    // The sink's name shows that the private daemon answered and not one that already ran on the
    // machine. pactl() returns "" when it fails, which fails this check too.
    EXPECT_NE(info.find("Default Sink: tavrin-test-sink"), std::string::npos) << info;
    EXPECT_EQ(info.find("PipeWire"), std::string::npos) << "a PipeWire server answered: " << info;
}

// --- The tavrin binary on PulseAudio -------------------------------------------------------------
// What a user sees on each server: the tones in the capture, the players in the process list, the
// speakers while muting and after, a server that dies.

class TavrinOnPulseAudioTest : public ::testing::TestWithParam<Harness> {
  protected:
    // Two tones far enough apart to be told from each other in one recording; 1000 Hz is also no
    // multiple of 440 Hz, so an overtone of the first cannot pass for the second.
    static constexpr double kA = 440;
    static constexpr double kB = 1000;

    void SetUp() override {
        made_ = GetParam().make();
        // made_ owns the harness and harness_ only points into it, as the type with
        // tavrinEnvironment(). If the cast gives null, the assertion fails and GoogleTest does not
        // run the test's body.
        harness_ = dynamic_cast<PulseAudioHarnessBase*>(made_.get());
        ASSERT_NE(harness_, nullptr);
    }

    std::unique_ptr<Subprocess> tavrin(const std::vector<std::string>& arguments) const {
        Subprocess::Options options;
        options.extraEnvironment = harness_->tavrinEnvironment();
        return std::make_unique<Subprocess>(TAVRIN_BINARY, arguments, options);
    }
    // A capture that has begun to deliver.
    std::unique_ptr<Subprocess> capture(const std::vector<std::string>& arguments) const {
        auto process = tavrin(arguments);
        EXPECT_TRUE(process->waitForStdoutBytes(1, std::chrono::seconds(5))) << process->err();
        return process;
    }
    // The samples that arrive during `duration` after a short settling time.
    static std::vector<float> samplesDuring(Subprocess& process, std::chrono::milliseconds duration,
                                            std::size_t sampleBytes) {
        process.pumpUntil([] { return false; }, std::chrono::milliseconds(400));
        const std::size_t from = process.out().size() - process.out().size() % sampleBytes;
        process.pumpUntil([] { return false; }, duration);
        const std::size_t length = process.out().size() - from;
        const std::string bytes = process.out().substr(from, length - length % sampleBytes);
        return sampleBytes == 2 ? int16Samples(bytes) : floatSamples(bytes);
    }

    std::unique_ptr<BackendHarness> made_;
    PulseAudioHarnessBase* harness_ = nullptr;
};

TEST_P(TavrinOnPulseAudioTest, CaptureOfEverythingHoldsBothPlayers) {
    const pid_t a = harness_->play(kA);
    const pid_t b = harness_->play(kB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // No options: the capture takes everything that plays, as float samples at 48000 Hz, which is
    // why 4 and 48000 are used below.
    auto running = capture({});
    const std::vector<float> samples = samplesDuring(*running, std::chrono::milliseconds(600), 4);
    EXPECT_GT(toneLevel(samples, 48000, kA), kAudibleLevel) << running->err();
    EXPECT_GT(toneLevel(samples, 48000, kB), kAudibleLevel) << running->err();
    // SIGINT is the ordinary way to end a capture: it has to exit by itself with status 0 and
    // write its stream_stop line, not die of the signal.
    running->signal(SIGINT);
    const ExitStatus status = running->finish(std::chrono::seconds(10));
    EXPECT_TRUE(status.exited && status.code == 0) << running->err();
    EXPECT_GE(running->errLineIndex("\"stream_stop\""), 0);
}

TEST_P(TavrinOnPulseAudioTest, IncludeAndExcludeTakeExactlyTheirPlayers) {
    // Only the first player's pid is kept, since both options are given that one; the second is
    // there to be left out or left in.
    const pid_t a = harness_->play(kA);
    harness_->play(kB);
    for (const char* option : {"--include-processes", "--exclude-processes"}) {
        SCOPED_TRACE(option);
        auto running = capture({option, std::to_string(a)});
        const bool including = std::string(option) == "--include-processes";
        const std::vector<float> samples = samplesDuring(*running, std::chrono::milliseconds(600), 4);
        // The expected tones swap with the option: including the first player gives 440 Hz and no
        // 1000 Hz, excluding it gives 1000 Hz and no 440 Hz. Checking both tones also catches an
        // option that is ignored.
        EXPECT_GT(toneLevel(samples, 48000, including ? kA : kB), kAudibleLevel) << running->err();
        EXPECT_LT(toneLevel(samples, 48000, including ? kB : kA), kSilentLevel);
        running->signal(SIGINT);
        running->finish(std::chrono::seconds(10));
    }
}

TEST_P(TavrinOnPulseAudioTest, SampleRate16000KeepsTheTone) {
    harness_->play(kA);
    auto running = capture({"--sample-rate", "16000"});
    // capture() has already waited for the first byte of sound, so the line with the sample rate
    // must have been written by then.
    EXPECT_NE(running->err().find("\"sample_rate\":16000"), std::string::npos) << running->err();
    // With this option the samples are read as 2-byte integers, not as floats.
    const std::vector<float> samples = samplesDuring(*running, std::chrono::milliseconds(600), 2);
    // Measured at 16000 Hz, so a wrong rate is noticed: samples still at 48000 Hz would show the
    // tone at about 147 Hz, a third of 440.
    EXPECT_GT(toneLevel(samples, 16000, kA), kAudibleLevel);
    running->signal(SIGINT);
    running->finish(std::chrono::seconds(10));
}

TEST_P(TavrinOnPulseAudioTest, ListProcessesShowsBothPlayersPlaying) {
    const pid_t a = harness_->play(kA);
    const pid_t b = harness_->play(kB);
    std::string out;
    // The players take a moment to connect.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto listing = tavrin({"--list-processes"});
        const ExitStatus status = listing->finish(std::chrono::seconds(10));
        // Only a missing player is worth another attempt. A listing that fails ends the test at
        // once.
        ASSERT_TRUE(status.exited && status.code == 0) << listing->err();
        out = listing->out();
        if (out.find(std::to_string(a)) != std::string::npos &&
            out.find(std::to_string(b)) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Checked again after the loop, which also ends when its 20 attempts are used up.
    EXPECT_NE(out.find(std::to_string(a)), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(b)), std::string::npos) << out;
    EXPECT_NE(out.find("\"isPlaying\":true"), std::string::npos) << out;
    // Holds for the whole list: one process shown as not playing fails the test, even if both
    // players are right.
    EXPECT_EQ(out.find("\"isPlaying\":false"), std::string::npos) << out;
}

// One way for the capture to end: the signal sent, and its name for the failure messages.
struct EndCase {
    const char* name;
    int signal;
};

// A muted player is off the speakers while captured, and back on them however tavrin ends; nothing
// of tavrin's (its sink, its module) is left on the server.
TEST_P(TavrinOnPulseAudioTest, AMutedPlayerLeavesTheSpeakersAndComesBack) {
    const pid_t a = harness_->play(kA);
    // SIGINT lets tavrin clean up after itself. SIGKILL cannot be handled, so there the player has
    // to be given back by something outside the killed process.
    for (const EndCase end : {EndCase{"SIGINT", SIGINT}, EndCase{"SIGKILL", SIGKILL}}) {
        SCOPED_TRACE(end.name);
        // Each round needs an audible player to start with; the second round thereby also depends
        // on the first having given it back.
        ASSERT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3)));
        auto running = capture({"--mute", "--include-processes", std::to_string(a)});
        // Muting takes the player off the speakers only: the capture must still hold its tone.
        EXPECT_GT(toneLevel(samplesDuring(*running, std::chrono::milliseconds(600), 4), 48000, kA),
                  kAudibleLevel);
        EXPECT_TRUE(harness_->speakersCarry(kA, false, std::chrono::seconds(3))) << "still on the speakers";
        running->signal(end.signal);
        running->finish(std::chrono::seconds(10));
        EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3))) << "not given back";
        const RunResult modules =
            runProgram("/usr/bin/pactl", {"list", "short", "modules"}, std::chrono::seconds(10));
        // Looks for the name among the modules loaded on the server. The player being audible
        // again would not show a module that was left behind.
        EXPECT_EQ(modules.out.find("tavrin-mute"), std::string::npos) << modules.out;
    }
}

// A muted stream that the user moves back to the speakers during the capture stays there: during
// the capture and after it.
TEST_P(TavrinOnPulseAudioTest, TheUsersOwnMoveOfAMutedPlayerWins) {
    const pid_t a = harness_->play(kA);
    auto running = capture({"--mute", "--include-processes", std::to_string(a)});
    ASSERT_TRUE(harness_->speakersCarry(kA, false, std::chrono::seconds(3))) << running->err();
    const long input = sinkInputOf(a);
    ASSERT_GE(input, 0);
    ASSERT_TRUE(harness_->moveAsUser(input, "tavrin-test-sink")) << "the user's move was not carried out";
    EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3)))
        << "moved back onto the mute sink";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(1)))
        << "moved back onto the mute sink";
    running->signal(SIGINT);
    running->finish(std::chrono::seconds(10));
    EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3)));
}

// Two players in sandboxes built the way Flatpak builds them, both PID 2 inside: a Flatpak app's
// paplay and another program in a sandbox that is no Flatpak. Each is listed under its PID on this
// machine and captured alone by it, the Flatpak app by its ID too, and the muted one comes back.
TEST_P(TavrinOnPulseAudioTest, SandboxedPlayersAreListedCapturedAndMutedByTheirOwnPids) {
    if (const auto reason = Sandbox::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const std::string app = "org.tavrin.SandboxedMeeting";
    ScratchDirectory scratch;
    // Another program: paplay under a name of its own (it plays files when its name says "play").
    const std::string chat = (scratch.path() / "chatplay").string();
    std::filesystem::copy_file("/usr/bin/pacat", chat);
    Sandbox::Options flatpak;
    flatpak.flatpakAppId = app;
    flatpak.folders = {harness_->sessionDir(), scratch.path().string()};
    Sandbox::Options plain;
    plain.folders = flatpak.folders;
    Sandbox meeting(scratch.path().string(), "/usr/bin/paplay", {harness_->toneFile(kA)}, flatpak);
    Sandbox other(scratch.path().string(), chat, {harness_->toneFile(kB)}, plain);
    const pid_t a = meeting.pid();
    const pid_t b = other.pid();
    ASSERT_TRUE(a > 0 && b > 0);

    std::string out;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        auto listing = tavrin({"--list-processes"});
        listing->finish(std::chrono::seconds(10));
        out = listing->out();
        if (out.find("[" + std::to_string(a) + "]") != std::string::npos &&
            out.find("[" + std::to_string(b) + "]") != std::string::npos) {
            break;
        }
    }
    EXPECT_NE(out.find("{\"pids\":[" + std::to_string(a) + "],\"name\":\"SandboxedMeeting\",\"bundleId\":\"" +
                       app + "\",\"isPlaying\":true}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"pids\":[" + std::to_string(b) + "],"), std::string::npos) << out;
    EXPECT_EQ(out.find("[2]"), std::string::npos) << out;

    for (const auto& [arguments, heard, unheard] :
         {std::tuple{std::vector<std::string>{"--include-processes", std::to_string(a)}, kA, kB},
          std::tuple{std::vector<std::string>{"--include-processes", std::to_string(b)}, kB, kA},
          std::tuple{std::vector<std::string>{"--include-apps", app}, kA, kB}}) {
        SCOPED_TRACE(arguments[0]);
        auto running = capture(arguments);
        const std::vector<float> samples = samplesDuring(*running, std::chrono::milliseconds(400), 4);
        EXPECT_GT(toneLevel(samples, 48000, heard), kAudibleLevel) << running->err();
        EXPECT_LT(toneLevel(samples, 48000, unheard), kSilentLevel);
        running->signal(SIGINT);
        running->finish(std::chrono::seconds(10));
    }

    ASSERT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3)));
    auto running = capture({"--mute", "--include-processes", std::to_string(a)});
    EXPECT_TRUE(harness_->speakersCarry(kA, false, std::chrono::seconds(3))) << "still on the speakers";
    EXPECT_GT(toneLevel(samplesDuring(*running, std::chrono::milliseconds(400), 4), 48000, kA),
              kAudibleLevel);
    running->signal(SIGINT);
    running->finish(std::chrono::seconds(10));
    EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3))) << "not given back";
}

// The mute guard that a tavrin started: its child under the guard's name; -1 when there is none.
pid_t muteGuardOf(pid_t tavrin) {
    for (const pid_t child : childrenOf(tavrin)) {
        if (commandOf(child) == pulseaudio::PulseMuteGuard::kProcessName) {
            return child;
        }
    }
    return -1;
}

// A mute guard that died (so that a killed tavrin would leave its muted players on its sink) is
// said once, when tavrin next tells it something (here the end, which every clean stop tells it),
// and the capture goes on; the stop still gives the muted player back.
TEST_P(TavrinOnPulseAudioTest, AMuteGuardThatDiedIsReportedOnceAndTheCaptureGoesOn) {
    const std::string kNoGuard = "The mute guard is not running";
    harness_->play(kA);
    auto running = capture({"--mute"});
    ASSERT_TRUE(harness_->speakersCarry(kA, false, std::chrono::seconds(3))) << running->err();
    pid_t guard = -1;
    for (int attempt = 0; attempt < 40 && guard < 0; ++attempt) {
        guard = muteGuardOf(running->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(guard, 0) << "no mute guard runs";
    ::kill(guard, SIGKILL);
    const std::size_t before = running->out().size();
    EXPECT_TRUE(running->waitForStdoutBytes(before + 48000 * 4, std::chrono::seconds(3)))
        << "the capture stopped with its guard";
    running->signal(SIGINT);
    const ExitStatus status = running->finish(std::chrono::seconds(10));
    EXPECT_TRUE(status.exited && status.code == 0) << running->err();
    EXPECT_EQ(running->errLineCount(kNoGuard), 1) << running->err();
    EXPECT_GE(running->errLineIndex("\"stream_stop\""), 0) << running->err();
    EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3))) << "not given back";
}

// Without a wait for the server (the wait and the return are the end-to-end restart tests').
TEST_P(TavrinOnPulseAudioTest, AServerKilledMidCaptureEndsWithTheErrorLineAndStatusOne) {
    harness_->play(kA);
    auto running = capture({"--server-wait", "0"});
    harness_->loseServer();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(running->waitForExit(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
    const ExitStatus status = running->finish(std::chrono::seconds(1));
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1) << running->err();
    EXPECT_GE(running->errLineIndex("Lost the connection to the audio server"), 0) << running->err();
    EXPECT_GE(running->errLineIndex("Audio capture lost"), 0) << running->err();
    EXPECT_GE(running->errLineIndex("\"stream_stop\""), 0) << running->err();
}

// --- The microphone ---------------------------------------------------------------------------

// The first line with this message from `from` on, or an empty object.
nlohmann::json lineOf(const Subprocess& process, const std::string& message, std::size_t from = 0) {
    const std::vector<std::string> lines = process.errLines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const nlohmann::json line = nlohmann::json::parse(lines[i], nullptr, false);
        if (line.is_object() && line.contains("data") && line["data"].is_object() &&
            (line["data"].value("message", "") == message ||
             (message == "metadata" && line.value("message_type", "") == "metadata"))) {
            return line["data"];
        }
    }
    return nlohmann::json::object();
}

// Each frame holds the system audio, then the microphone's channel, each exactly what was played
// into it (the microphone's source and the test sink keep one clock: nothing is resampled).
TEST_P(TavrinOnPulseAudioTest, TheMicrophoneChannelHoldsItsSignalSampleForSample) {
    PulseMicrophone microphone("tavrin-test-mic", "Test Microphone");
    ASSERT_TRUE(microphone.ok());
    const std::vector<float> system = knownSignal(48000 * 3 / 2);
    const std::vector<float> voice = knownSignal(48000 * 3 / 2, 7);
    const std::string systemPath = harness_->sessionDir() + "/mic-system.wav";
    const std::string voicePath = harness_->sessionDir() + "/mic-voice.raw";
    writeStereoWav(systemPath, system);
    {
        std::ofstream raw(voicePath, std::ios::binary);
        raw.write(reinterpret_cast<const char*>(voice.data()),
                  static_cast<std::streamsize>(voice.size() * sizeof(float)));
    }
    // The feed plays once the capture runs; the capture leaves it out (it plays into the
    // microphone, not to the speakers).
    auto feed = microphone.feedLater(voicePath, 1.0);
    ASSERT_TRUE(waitUntilPlaying(feed->pid(), std::chrono::seconds(3)));
    auto running = capture(
        {"--microphone-device", microphone.name(), "--exclude-processes", std::to_string(feed->pid())});
    Subprocess player("/usr/bin/paplay", {systemPath});
    EXPECT_TRUE(player.waitForExit(std::chrono::seconds(10)) && feed->waitForExit(std::chrono::seconds(10)));
    running->pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    running->signal(SIGINT);
    ASSERT_EQ(running->finish(std::chrono::seconds(10)).code, 0) << running->err();

    const nlohmann::json metadata = lineOf(*running, "metadata");
    EXPECT_EQ(metadata.value("channels_per_frame", 0), 2);
    EXPECT_EQ(metadata.value("device_uid", ""), microphone.name());
    EXPECT_EQ(metadata.value("device_name", ""), microphone.description());
    EXPECT_EQ(metadata["channel_tracks"], nlohmann::json({"system", "microphone"}));
    std::vector<float> samples = floatSamples(running->out());
    samples.resize(samples.size() - samples.size() % 2);
    for (const int index : {0, 1}) {
        SCOPED_TRACE(index == 1 ? "microphone" : "system");
        const std::vector<float>& signal = index == 1 ? voice : system;
        const std::vector<float> track = channel(samples, 2, index);
        const auto found = findSignal(track, signal);
        ASSERT_TRUE(found) << "nothing of the signal is in the track";
        EXPECT_LT(found->second, 4800u) << "more than 0.1 s of the start is missing";
        const SignalWalk walk = walkSignal(track, found->first, signal, found->second);
        EXPECT_EQ(walk.differing, 0u) << "the track departs from the signal after " << walk.firstDifference;
        EXPECT_EQ(walk.skipped, 0u);
        EXPECT_GE(walk.played - walk.paused + 4800, signal.size() - found->second)
            << "more than the last 0.1 s of the signal is missing";
        EXPECT_FALSE(findSignal(track, index == 1 ? system : voice)) << "the other track leaks in";
    }
}

// The inputs are listed (no sink's monitor among them); one unplugged mid-capture is told, its
// channel is silence and the system audio goes on; plugged in again it is taken again.
TEST_P(TavrinOnPulseAudioTest, AMicrophoneUnpluggedIsToldAndTakenAgainWhenItIsBack) {
    PulseMicrophone microphone("tavrin-test-mic", "Test Microphone");
    ASSERT_TRUE(microphone.ok() && microphone.makeDefault());
    auto listing = tavrin({"--list-microphones"});
    ASSERT_EQ(listing->finish(std::chrono::seconds(10)).code, 0) << listing->err();
    EXPECT_EQ(nlohmann::json::parse(listing->out(), nullptr, false),
              nlohmann::json::parse(R"({"microphones":[{"id":"tavrin-test-mic","name":"Test Microphone",)"
                                    R"("isDefault":true}]})"))
        << listing->out();

    auto feed = microphone.feed(harness_->toneFile(kB));
    ASSERT_TRUE(waitUntilPlaying(feed->pid(), std::chrono::seconds(3)));
    harness_->play(kA);
    auto running = capture({"--microphone", "--exclude-processes", std::to_string(feed->pid())});
    const auto level = [&](double frequency, int index) {
        std::vector<float> samples = samplesDuring(*running, std::chrono::milliseconds(500), 4);
        samples.resize(samples.size() - samples.size() % 2);
        return toneLevel(channel(samples, 2, index), 48000, frequency);
    };
    // The microphone's feed sink is a null sink that renders ahead until its next wake-up (up to
    // two seconds, then it keeps the capture's short pace): its first audio may come at once.
    bool heard = false;
    for (int tries = 0; tries < 6 && !heard; ++tries) {
        heard = level(kB, 1) > kAudibleLevel;
    }
    EXPECT_TRUE(heard) << running->err();
    microphone.remove();
    EXPECT_TRUE(running->waitForStderr("No microphone to take", std::chrono::seconds(3))) << running->err();
    EXPECT_LT(level(kB, 1), kSilentLevel);
    EXPECT_GT(level(kA, 0), kAudibleLevel) << "the system audio stopped";
    const std::size_t before = running->errLines().size();
    ASSERT_TRUE(microphone.add() && microphone.makeDefault());
    running->pumpUntil([&] { return !lineOf(*running, "Microphone taken", before).empty(); },
                       std::chrono::seconds(3));
    EXPECT_EQ(lineOf(*running, "Microphone taken", before)
                  .value("context", nlohmann::json::object())
                  .value("device_uid", ""),
              microphone.name())
        << running->err();
    EXPECT_GT(level(kB, 1), kAudibleLevel) << running->err();
    running->signal(SIGINT);
    EXPECT_EQ(running->finish(std::chrono::seconds(10)).code, 0) << running->err();

    // The silence while it was missing is told as a gap of its track, to the frame: the longest
    // run of silence in its channel once it had carried (a tone is never zero twice in a row, but
    // may be once where the run ends: a source taken again may begin with its tone's first, 0).
    std::vector<float> samples = floatSamples(running->out());
    samples.resize(samples.size() - samples.size() % 2);
    const std::vector<float> voice = channel(samples, 2, 1);
    std::size_t longest = 0;
    std::size_t run = 0;
    bool carried = false;
    for (const float sample : voice) {
        carried = carried || sample != 0.0f;
        run = sample == 0.0f && carried ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const nlohmann::json back =
        lineOf(*running, "The microphone is back; its channel was silence while it was missing");
    ASSERT_FALSE(back.empty()) << running->err();
    EXPECT_EQ(back["context"].value("track", ""), "microphone");
    const std::string told = back["context"].value("gap_frames", "");
    EXPECT_NEAR(std::stod(told.empty() ? "0" : told), static_cast<double>(longest), 1.0) << running->err();
}

INSTANTIATE_TEST_SUITE_P(Servers, TavrinOnPulseAudioTest, ::testing::ValuesIn(harnesses()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Which backend the binary chooses -----------------------------------------------------------
// On a private PulseAudio, with beside it no PipeWire, or a PipeWire that carries no audio (no
// session manager, no sink, no pipewire-pulse: what PulseAudio systems run for screen sharing).
// Either way the players come from PulseAudio; forced onto that PipeWire, tavrin finds none.

struct ChoiceCase {
    const char* name;
    bool pipewireBeside;
    const char* forced;   // TAVRIN_AUDIO_BACKEND, or null
    const char* backend;  // the one the debug line names
    bool listsThePlayer;
};

// Its cases are not made from harnesses(): each test sets up its own PulseAudio session and, where
// the case asks for it, a PipeWire beside it.
class BackendChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoiceTest, PicksTheServerThatCarriesTheAudio) {
    if (!PulseSession::daemonAvailable()) {
        GTEST_SKIP() << "no PulseAudio daemon to test against: scripts/install-deps --tests unpacks one";
    }
    PulseSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    // A directory of its own inside the session's, so the PipeWire started here does not share the
    // runtime directory that PulseAudio uses.
    const std::string pipewireDir = session.dir() + "/pipewire-only";
    std::filesystem::create_directories(pipewireDir);
    std::unique_ptr<Subprocess> pipewire;
    if (GetParam().pipewireBeside) {
        Subprocess::Options options;
        options.extraEnvironment = {"XDG_RUNTIME_DIR=" + pipewireDir, "PIPEWIRE_RUNTIME_DIR=" + pipewireDir};
        options.captureStdout = false;
        pipewire = std::make_unique<Subprocess>("/usr/bin/pipewire", std::vector<std::string>{}, options);
        // The socket appears some time after the process starts. Up to 50 looks, 100 ms apart,
        // give it about five seconds; a tavrin started earlier could find no PipeWire and choose
        // PulseAudio for the wrong reason.
        for (int i = 0; i < 50 && !std::filesystem::exists(pipewireDir + "/pipewire-0"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(std::filesystem::exists(pipewireDir + "/pipewire-0")) << pipewire->err();
    }
    auto player = session.play(440);
    // Given in every case: with no PipeWire started the directory is empty, and tavrin finds no
    // socket there.
    std::vector<std::string> environment = {"PIPEWIRE_RUNTIME_DIR=" + pipewireDir};
    // With null the variable is not added, which leaves the choice to tavrin.
    if (GetParam().forced != nullptr) {
        environment.push_back(std::string("TAVRIN_AUDIO_BACKEND=") + GetParam().forced);
    }
    // The list is asked for only once, so the player has to be playing before that.
    ASSERT_TRUE(waitUntilPlaying(player->pid(), std::chrono::seconds(3)));
    Subprocess listing(TAVRIN_BINARY, {"--list-processes"}, Subprocess::Options{environment, true});
    listing.finish(std::chrono::seconds(10));
    const std::string& out = listing.out();
    const std::string& err = listing.err();
    EXPECT_NE(err.find(std::string("\"backend\":\"") + GetParam().backend + "\""), std::string::npos) << err;
    // Compares two truths, so a player that is listed when it should not be fails as well. Forced
    // onto the PipeWire without audio, tavrin must not show the player, which plays on PulseAudio.
    EXPECT_EQ(out.find(std::to_string(player->pid())) != std::string::npos, GetParam().listsThePlayer) << out;
    if (pipewire) {
        pipewire->signal(SIGTERM);
        pipewire->finish(std::chrono::seconds(5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BackendChoiceTest,
    ::testing::Values(ChoiceCase{"PulseAudioAlone", false, nullptr, "pulseaudio", true},
                      ChoiceCase{"BesideAPipeWireWithoutAudio", true, nullptr, "pulseaudio", true},
                      ChoiceCase{"ForcedOntoThatPipeWire", true, "pipewire", "pipewire", false},
                      ChoiceCase{"ForcedOntoPulseAudio", true, "pulse", "pulseaudio", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without either server the capture fails at once, saying that neither could be reached.
TEST(BackendChoiceWithoutServerTest, SaysNoAudioServerCouldBeReached) {
    // Nothing is created inside this directory, so the socket paths built from it lead to no
    // server. create_directories accepts one that exists from an earlier run.
    const std::string empty = std::filesystem::temp_directory_path() / "tavrin-no-audio-server-pulse";
    std::filesystem::create_directories(empty);
    Subprocess::Options options;
    // Both servers are ruled out together: the runtime directories hold no PipeWire socket, and
    // PULSE_SERVER names a socket that does not exist.
    options.extraEnvironment = {"XDG_RUNTIME_DIR=" + empty, "PIPEWIRE_RUNTIME_DIR=" + empty,
                                "PULSE_SERVER=unix:" + empty + "/pulse/native", "TAVRIN_AUDIO_BACKEND="};
    Subprocess capture(TAVRIN_BINARY, {}, options);
    const ExitStatus status = capture.finish(std::chrono::seconds(10));
    // The ten seconds are only a limit for finish(); the capture has to give up by itself with
    // status 1 and name both servers in its error.
    EXPECT_TRUE(status.exited && status.code == 1) << capture.err();
    EXPECT_GE(capture.errLineIndex("no audio server (PipeWire or PulseAudio) could be reached"), 0)
        << capture.err();
}

}  // namespace
}  // namespace tavrin::testing
