// A capture that outlives its audio server: captures that end while started are opened again and
// go on to the same callback, the time between is told as a gap, and a server that does not come
// back within the wait ends the capture for good.

#include "core/reconnecting_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/recording_logger.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// What one capture was told, kept after it goes.
struct Record {
    std::atomic<bool> alive{true};
    std::atomic<bool> started{false};
    std::atomic<int> stops{0};
    std::atomic<std::uint32_t> bufferFrames{0};
    std::atomic<std::uint32_t> hostRate{0};
    std::atomic<CaptureCallback> callback{nullptr};
    std::atomic<void*> context{nullptr};
    // Hands one buffer to whatever the capture was started with.
    void deliver() {
        const float samples[2] = {0.5f, 0.5f};
        callback.load()(context.load(), samples, 2, 1);
    }
};

class ScriptedCapture : public BackendCapture {
  public:
    explicit ScriptedCapture(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    void setBufferFrames(std::uint32_t frames) override { record_->bufferFrames = frames; }
    std::uint32_t bufferFrames() const override { return record_->bufferFrames; }
    void setHostRate(std::uint32_t rate) override { record_->hostRate = rate; }
    std::optional<MicrophoneInfo> microphone() const override { return std::nullopt; }
    bool isAlive() const override { return record_->alive; }
    void start(CaptureCallback callback, void* context) override {
        record_->callback = callback;
        record_->context = context;
        record_->started = true;
    }
    void stop() override {
        record_->started = false;
        ++record_->stops;
    }

  private:
    std::shared_ptr<Record> record_;
};

// Counts the frames handed to it in the int its context points at.
void noCallback(void* context, const float*, std::uint32_t frames, std::uint32_t) {
    *static_cast<int*>(context) += static_cast<int>(frames);
}

// Opens captures again from a queue of answers: a record to capture into, or none (no server).
class Server {
  public:
    void comeBack(std::shared_ptr<Record> record) {
        std::lock_guard lock(mutex_);
        back_ = std::move(record);
    }
    int attempts() const { return attempts_.load(); }
    ReconnectingCapture::Reopen reopen() {
        return [this]() -> Expected<std::unique_ptr<BackendCapture>, Error> {
            ++attempts_;
            std::lock_guard lock(mutex_);
            if (!back_) {
                return unexpected(Error{Error::Code::noServer, "no server"});
            }
            return std::unique_ptr<BackendCapture>(std::make_unique<ScriptedCapture>(std::move(back_)));
        };
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<Record> back_;
    std::atomic<int> attempts_{0};
};

template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    for (const auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < limit; std::this_thread::sleep_for(5ms)) {
        if (condition()) {
            return true;
        }
    }
    return condition();
}

class ReconnectingCaptureTest : public ::testing::Test {
  protected:
    std::unique_ptr<ReconnectingCapture> make(std::chrono::milliseconds wait) {
        ReconnectingCapture::Timing timing;
        timing.serverWait = wait;
        timing.lookEvery = 5ms;
        timing.retryEvery = 10ms;
        timing.aliveWithin = 200ms;
        timing.firstAudioWithin = 50ms;  // the scripted captures deliver nothing
        return std::make_unique<ReconnectingCapture>(std::make_unique<ScriptedCapture>(first_),
                                                     server_.reopen(), timing, 48000);
    }

    LoggerCapture log_;
    Server server_;
    std::shared_ptr<Record> first_ = std::make_shared<Record>();
    int context_ = 0;
};

TEST_F(ReconnectingCaptureTest, ALostCaptureIsOpenedAgainWithItsSettingsAndTheTimeBetweenIsAGap) {
    auto capture = make(5s);
    capture->setBufferFrames(1600);
    capture->setHostRate(16000);
    capture->start(&noCallback, &context_);
    // The last audio comes a fifth of a second before the end is seen: the gap begins there.
    first_->deliver();
    std::this_thread::sleep_for(200ms);
    first_->alive = false;
    ASSERT_TRUE(within(1s, [&] { return first_->stops.load() == 1; })) << "the ended capture was not stopped";
    EXPECT_TRUE(capture->isAlive()) << "a capture waiting for its server answered not alive";
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(server_.attempts(), 3) << "no attempt while no server answered";

    auto second = std::make_shared<Record>();
    server_.comeBack(second);
    ASSERT_TRUE(within(1s, [&] { return second->started.load(); })) << "the capture did not go on";
    second->deliver();
    EXPECT_EQ(context_, 4) << "the audio of the capture opened again did not reach the callback";
    EXPECT_EQ(second->bufferFrames.load(), 1600u);
    EXPECT_EQ(second->hostRate.load(), 16000u);
    EXPECT_TRUE(capture->isAlive());
    EXPECT_EQ(log_->linesWithMessage("Waiting for the audio server to come back").size(), 1u);
    const std::string backLine = "The audio server is back; the capture goes on";
    ASSERT_TRUE(within(1s, [&] { return !log_->linesWithMessage(backLine).empty(); }));
    const auto back = log_->linesWithMessage(backLine);
    ASSERT_EQ(back.size(), 1u);
    // Told in frames of the host's stream: from the last audio, at least the 0.5 s before the
    // server came back, and not much more.
    const double frames = std::stod(back[0].value("gap_frames").value_or("0"));
    EXPECT_GE(frames, 0.5 * 16000);
    EXPECT_LT(frames, 0.8 * 16000);
    EXPECT_NEAR(std::stod(back[0].value("gap_seconds").value_or("0")), frames / 16000, 0.001);

    capture->stop();
    EXPECT_EQ(second->stops.load(), 1);
    EXPECT_FALSE(second->started.load());
}

TEST_F(ReconnectingCaptureTest, AServerThatDoesNotComeBackWithinTheWaitEndsTheCaptureForGood) {
    auto capture = make(200ms);
    capture->start(&noCallback, &context_);
    first_->alive = false;
    ASSERT_TRUE(within(2s, [&] { return !capture->isAlive(); })) << "still alive after the wait";
    const auto gone = log_->linesWithMessage("The audio server did not come back; the capture ends");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].type, MessageType::error);
    EXPECT_EQ(gone[0].value("server_wait_seconds"), "0.2");

    // A server that answers later is not taken up: the run has ended.
    const int attempts = server_.attempts();
    server_.comeBack(std::make_shared<Record>());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_.attempts(), attempts);
    EXPECT_FALSE(capture->isAlive());
    capture->stop();
}

TEST_F(ReconnectingCaptureTest, AStopDuringTheWaitEndsItAndNothingStartsAfter) {
    auto capture = make(5s);
    capture->start(&noCallback, &context_);
    first_->alive = false;
    ASSERT_TRUE(within(1s, [&] { return server_.attempts() > 0; }));
    const auto stopping = std::chrono::steady_clock::now();
    capture->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);

    auto second = std::make_shared<Record>();
    server_.comeBack(second);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second->started.load()) << "a capture started after the stop";
    EXPECT_TRUE(log_->linesWithMessage("The audio server did not come back; the capture ends").empty());
}

TEST_F(ReconnectingCaptureTest, ACaptureThatEndsBeforeItStartsIsNotOpenedAgain) {
    auto capture = make(5s);
    first_->alive = false;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(capture->isAlive());
    EXPECT_EQ(server_.attempts(), 0);
}

}  // namespace
}  // namespace tavrin::testing
