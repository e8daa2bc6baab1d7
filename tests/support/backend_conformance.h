#pragma once

// What every audio backend must do, held against each one through a harness that plays tones,
// listens to the speakers and takes the server away: processes are listed and described by PID; a
// capture takes exactly the selected players (include or exclude), newcomers too; muted players
// leave the speakers while captured and come back after; a lost server ends the capture and fails
// the calls after it; after stop() no callback comes.
//
// Included (not linked) by each test executable that instantiates it, with its own harnesses:
//   INSTANTIATE_TEST_SUITE_P(Fake, BackendConformanceTest, ::testing::Values(Harness{"fake", ...}));

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_backend.h"
#include "support/audio_session.h"

namespace tavrin::testing {

class BackendHarness {
  public:
    virtual ~BackendHarness() = default;
    virtual std::unique_ptr<AudioBackend> makeBackend() = 0;
    // Starts a player of a sine tone at `frequency` (amplitude 0.5) that plays until the harness
    // goes; its PID.
    virtual pid_t play(double frequency) = 0;
    // Waits up to `timeout` until the speakers carry the tone (`carry`) or stop carrying it.
    virtual bool speakersCarry(double frequency, bool carry, std::chrono::milliseconds timeout) = 0;
    virtual void loseServer() = 0;
    // Adds an input device that hears a sine tone at `frequency` (amplitude 0.5): its ID, or none
    // where the harness cannot make one (the microphone cases are then skipped).
    virtual std::optional<std::string> addMicrophone(double) { return std::nullopt; }
    // Makes that input the default, as the user does; false when it could not.
    virtual bool makeDefaultMicrophone(const std::string&) { return false; }
};

struct Harness {
    const char* name;
    std::function<std::unique_ptr<BackendHarness>()> make;
};

// What a capture delivered, as the callback got it.
class Received {
  public:
    static void callback(void* context, const float* samples, std::uint32_t frames, std::uint32_t channels) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard lock(self->mutex_);
        self->channels_ = channels;
        self->samples_.insert(self->samples_.end(), samples,
                              samples + static_cast<std::size_t>(frames) * channels);
        self->calls_.fetch_add(1);
    }

    int calls() const { return calls_.load(); }
    std::uint32_t channels() {
        std::lock_guard lock(mutex_);
        return channels_;
    }

    // The level of the tone in one channel (the first; -1: the last) of the `duration` that
    // arrives from now on.
    double nextLevel(double frequency, double rate, std::chrono::milliseconds duration, int index = 0) {
        const std::size_t from = size();
        const auto deadline = std::chrono::steady_clock::now() + duration + std::chrono::seconds(3);
        const std::size_t frames = static_cast<std::size_t>(rate * duration.count() / 1000);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (channels_ > 0 && samples_.size() >= from + frames * channels_) {
                    const std::vector<float> part(
                        samples_.begin() + static_cast<std::ptrdiff_t>(from),
                        samples_.begin() + static_cast<std::ptrdiff_t>(from + frames * channels_));
                    const int channels = static_cast<int>(channels_);
                    return toneLevel(channel(part, channels, index < 0 ? channels - 1 : index), rate,
                                     frequency);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

  private:
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return samples_.size() - (channels_ > 0 ? samples_.size() % channels_ : 0);
    }

    std::mutex mutex_;
    std::vector<float> samples_;
    std::uint32_t channels_ = 0;
    std::atomic<int> calls_{0};
};

class BackendConformanceTest : public ::testing::TestWithParam<Harness> {
  protected:
    static constexpr double kA = 440;
    static constexpr double kB = 1000;

    void SetUp() override {
        harness_ = GetParam().make();
        ASSERT_NE(harness_, nullptr);
        backend_ = harness_->makeBackend();
        ASSERT_TRUE(backend_->connect()) << "no audio server for " << GetParam().name;
    }
    void TearDown() override {
        backend_.reset();
        harness_.reset();
    }

    // Waits until the backend lists the PID.
    bool listed(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            if (auto pids = backend_->processes();
                pids && std::find(pids.value().begin(), pids.value().end(), pid) != pids.value().end()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Opens a started capture of the selection (and of the microphone, when asked); waits until it
    // is alive.
    std::unique_ptr<BackendCapture> capture(const CaptureSelection& selection, Received& into,
                                            std::optional<MicrophoneRequest> microphone = std::nullopt) {
        CaptureRequest request;
        request.name = "conformance";
        request.uid = "c0nf0rmance";
        request.selection = selection;
        request.channels = 2;
        request.microphone = std::move(microphone);
        auto opened = backend_->openCapture(request);
        if (!opened) {
            ADD_FAILURE() << "openCapture: " << opened.error().message;
            return nullptr;
        }
        std::unique_ptr<BackendCapture> capture = std::move(opened.value());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!capture->isAlive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(capture->isAlive());
        capture->start(&Received::callback, &into);
        return capture;
    }

    // The tone's level in the capture (a channel as Received::nextLevel takes it), once the routing
    // has had a moment to settle.
    double captured(Received& received, double frequency, int channel = 0) {
        double level = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            level = received.nextLevel(frequency, backend_->sampleRate(), std::chrono::milliseconds(300),
                                       channel);
        } while (level < kAudibleLevel && std::chrono::steady_clock::now() < deadline);
        return level;
    }
    double levelNow(Received& received, double frequency, int channel) {
        return received.nextLevel(frequency, backend_->sampleRate(), std::chrono::milliseconds(300), channel);
    }

    std::unique_ptr<BackendHarness> harness_;
    std::unique_ptr<AudioBackend> backend_;
};

TEST_P(BackendConformanceTest, ListsItsPlayersByPidAndDescribesThem) {
    const pid_t player = harness_->play(kA);
    ASSERT_TRUE(listed(player));
    // A player is listed once its stream exists, and plays a moment later, once the stream runs.
    auto described = backend_->describe(player);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (described && !described.value().playing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        described = backend_->describe(player);
    }
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described.value().pid, player);
    EXPECT_TRUE(described.value().playing);

    const auto unknown = backend_->describe(999999);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, Error::Code::noObject);
}

TEST_P(BackendConformanceTest, IncludingOrExcludingTakesExactlyTheSelectedPlayers) {
    const pid_t a = harness_->play(kA);
    const pid_t b = harness_->play(kB);
    ASSERT_TRUE(listed(a) && listed(b));
    for (const bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "excluding A" : "including A");
        Received received;
        auto running = capture({{a}, exclusive, false, {}}, received);
        ASSERT_NE(running, nullptr);
        const double taken = exclusive ? kB : kA;
        const double left = exclusive ? kA : kB;
        EXPECT_GT(captured(received, taken), kAudibleLevel);
        EXPECT_LT(received.nextLevel(left, backend_->sampleRate(), std::chrono::milliseconds(300)),
                  kSilentLevel);
    }
    // A process the selection's matcher names counts as listed whatever the PIDs say (the host's
    // family, which an exclusive selection leaves out).
    Received received;
    auto running = capture({{}, true, false, {}, [a](pid_t pid) { return pid == a; }}, received);
    ASSERT_NE(running, nullptr);
    EXPECT_GT(captured(received, kB), kAudibleLevel);
    EXPECT_LT(received.nextLevel(kA, backend_->sampleRate(), std::chrono::milliseconds(300)), kSilentLevel);
}

TEST_P(BackendConformanceTest, MutedPlayersLeaveTheSpeakersWhileCapturedAndComeBackAfter) {
    const pid_t a = harness_->play(kA);
    ASSERT_TRUE(listed(a));
    ASSERT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3)));
    {
        Received received;
        auto running = capture({{a}, false, true, {}}, received);
        ASSERT_NE(running, nullptr);
        EXPECT_GT(captured(received, kA), kAudibleLevel);
        EXPECT_TRUE(harness_->speakersCarry(kA, false, std::chrono::seconds(3))) << "still on the speakers";
    }
    EXPECT_TRUE(harness_->speakersCarry(kA, true, std::chrono::seconds(3))) << "not given back";
}

TEST_P(BackendConformanceTest, PlayersThatStartDuringTheCaptureAreTaken) {
    Received received;
    auto running = capture({{}, true, false, {}}, received);
    ASSERT_NE(running, nullptr);
    const pid_t newcomer = harness_->play(kB);
    ASSERT_TRUE(listed(newcomer));
    EXPECT_GT(captured(received, kB), kAudibleLevel);
}

TEST_P(BackendConformanceTest, AfterStopReturnsNoCallbackComes) {
    const pid_t a = harness_->play(kA);
    ASSERT_TRUE(listed(a));
    Received received;
    auto running = capture({{a}, false, false, {}}, received);
    ASSERT_NE(running, nullptr);
    ASSERT_GT(captured(received, kA), kAudibleLevel);
    running->stop();
    const int calls = received.calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(received.calls(), calls);
}

TEST_P(BackendConformanceTest, ALostServerEndsTheCaptureAndFailsTheCallsAfterIt) {
    const pid_t a = harness_->play(kA);
    ASSERT_TRUE(listed(a));
    Received received;
    auto running = capture({{a}, false, false, {}}, received);
    ASSERT_NE(running, nullptr);
    ASSERT_GT(captured(received, kA), kAudibleLevel);

    harness_->loseServer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running->isAlive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running->isAlive()) << "the capture outlived its server by 2 s";
    running.reset();
    const auto pids = backend_->processes();
    ASSERT_FALSE(pids);
    EXPECT_EQ(pids.error().code, Error::Code::noServer);
    EXPECT_FALSE(backend_->openCapture(CaptureRequest{}));
}

// --- The microphone ----------------------------------------------------------------------------

// A capture that takes a microphone hands on one channel more, after the selected players': the
// microphone's alone, in the same buffers.
TEST_P(BackendConformanceTest, AMicrophoneComesAfterTheSelectedPlayersInEachFrame) {
    const std::optional<std::string> microphone = harness_->addMicrophone(kB);
    if (!microphone) {
        GTEST_SKIP() << GetParam().name << " makes no microphones";
    }
    const pid_t a = harness_->play(kA);
    ASSERT_TRUE(listed(a));
    const auto inputs = backend_->microphones();
    ASSERT_TRUE(inputs) << inputs.error().message;
    EXPECT_TRUE(std::any_of(inputs.value().begin(), inputs.value().end(),
                            [&](const BackendMicrophone& input) { return input.id == *microphone; }));

    Received received;
    auto running = capture({{a}, false, false, {}}, received, MicrophoneRequest{*microphone});
    ASSERT_NE(running, nullptr);
    EXPECT_GT(captured(received, kB, -1), kAudibleLevel);
    EXPECT_EQ(received.channels(), 3u);
    EXPECT_LT(levelNow(received, kA, -1), kSilentLevel) << "the players reach the microphone's channel";
    EXPECT_GT(captured(received, kA, 0), kAudibleLevel);
    EXPECT_LT(levelNow(received, kB, 0), kSilentLevel) << "the microphone reaches the players' channels";
    ASSERT_TRUE(running->microphone());
    EXPECT_EQ(running->microphone()->id, *microphone);
}

// Without a device named, the capture takes the default input, and the next one when the user
// makes another the default; a device that is not there is silence beside the players.
TEST_P(BackendConformanceTest, TheDefaultMicrophoneIsFollowedAndAMissingOneIsSilence) {
    const std::optional<std::string> first = harness_->addMicrophone(kA);
    if (!first) {
        GTEST_SKIP() << GetParam().name << " makes no microphones";
    }
    const std::optional<std::string> second = harness_->addMicrophone(kB);
    ASSERT_TRUE(second && harness_->makeDefaultMicrophone(*first));
    {
        Received received;
        auto running = capture({{}, false, false, {}}, received, MicrophoneRequest{});
        ASSERT_NE(running, nullptr);
        EXPECT_GT(captured(received, kA, -1), kAudibleLevel);
        ASSERT_TRUE(harness_->makeDefaultMicrophone(*second));
        EXPECT_GT(captured(received, kB, -1), kAudibleLevel) << "the new default was not taken";
        EXPECT_LT(levelNow(received, kA, -1), kSilentLevel);
    }
    const pid_t player = harness_->play(kA);
    ASSERT_TRUE(listed(player));
    Received received;
    auto running = capture({{player}, false, false, {}}, received, MicrophoneRequest{"no-such-microphone"});
    ASSERT_NE(running, nullptr);
    EXPECT_GT(captured(received, kA, 0), kAudibleLevel);
    EXPECT_LT(levelNow(received, kA, -1), kSilentLevel);
    EXPECT_LT(levelNow(received, kB, -1), kSilentLevel);
    ASSERT_TRUE(running->microphone());
    EXPECT_EQ(running->microphone()->name, "");
}

}  // namespace tavrin::testing
