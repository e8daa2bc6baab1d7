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

    // The level of the tone in the left channel of the `duration` that arrives from now on.
    double nextLevel(double frequency, double rate, std::chrono::milliseconds duration) {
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
                    return toneLevel(channel(part, static_cast<int>(channels_), 0), rate, frequency);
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

    // Opens a started capture of the selection; waits until it is alive.
    std::unique_ptr<BackendCapture> capture(const CaptureSelection& selection, Received& into) {
        CaptureRequest request;
        request.name = "conformance";
        request.uid = "c0nf0rmance";
        request.selection = selection;
        request.channels = 2;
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

    // The tone's level in the capture, once the routing has had a moment to settle.
    double captured(Received& received, double frequency) {
        double level = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            level = received.nextLevel(frequency, backend_->sampleRate(), std::chrono::milliseconds(300));
        } while (level < kAudibleLevel && std::chrono::steady_clock::now() < deadline);
        return level;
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

}  // namespace tavrin::testing
