#include "core/capture_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/recording_logger.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// What the callback got: every sample in order, and the size of each call.
class Sink {
  public:
    static void callback(void* context, const float* samples, std::uint32_t frames, std::uint32_t channels) {
        auto* self = static_cast<Sink*>(context);
        if (const int stall = self->stallMs_.exchange(0); stall > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
        }
        std::lock_guard lock(self->mutex_);
        self->samples_.insert(self->samples_.end(), samples, samples + std::size_t{frames} * channels);
        self->calls_.push_back(frames);
        self->changed_.notify_all();
    }

    // Blocks the next call for `duration`, as a host that stops reading does.
    void stallNextCall(std::chrono::milliseconds duration) { stallMs_ = static_cast<int>(duration.count()); }

    bool waitForSamples(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<std::uint32_t> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::vector<std::uint32_t> calls_;
    std::atomic<int> stallMs_{0};
};

// Produces `frames` frames counting on from `next` (each channel of a frame the same number).
std::size_t produceCounting(CaptureDelivery& delivery, std::size_t frames, std::uint32_t& next) {
    const std::uint32_t first = next;
    const std::uint32_t channels = delivery.channels();
    const std::size_t made = delivery.produce(frames, [&](std::span<float> out, std::size_t filledFrames) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<float>(first + filledFrames + i / channels);
        }
    });
    next += static_cast<std::uint32_t>(made);
    if (made < frames) {
        delivery.dropped(frames - made);
    }
    delivery.produced();
    return made;
}

bool countsUpFrom(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t first = 0) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != static_cast<float>(first + i / channels)) {
            return false;
        }
    }
    return true;
}

struct CuttingCase {
    const char* name;
    std::uint32_t channels;
    std::uint32_t bufferFrames;
    std::vector<std::size_t> cycles;  // frames per capture cycle, repeated
};

class CaptureDeliveryCuttingTest : public ::testing::TestWithParam<CuttingCase> {};

// Cycles of any size come out as whole buffers, in order, with nothing lost; the end hands on the
// last, short buffer.
TEST_P(CaptureDeliveryCuttingTest, HandsOnWholeBuffersInOrderAndTheRestAtTheEnd) {
    const CuttingCase& c = GetParam();
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(48000, c.channels));
    delivery.setBufferFrames(c.bufferFrames);
    Sink sink;
    delivery.start(&Sink::callback, &sink);

    std::uint32_t next = 0;
    for (int round = 0; round < 40; ++round) {
        for (std::size_t frames : c.cycles) {
            ASSERT_EQ(produceCounting(delivery, frames, next), frames);
            std::this_thread::sleep_for(100us);
        }
    }
    const std::size_t whole = next - next % c.bufferFrames;
    ASSERT_TRUE(sink.waitForSamples(whole * c.channels)) << "whole buffers were held back";
    delivery.end("the test ended it", false);
    ASSERT_TRUE(sink.waitForSamples(std::size_t{next} * c.channels));
    for (int i = 0; i < 200 && !delivery.ended(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(delivery.ended());

    const auto calls = sink.calls();
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i], c.bufferFrames) << "call " << i;
    }
    EXPECT_EQ(sink.samples().size(), std::size_t{next} * c.channels);
    EXPECT_TRUE(countsUpFrom(sink.samples(), c.channels)) << "a frame was lost, doubled or reordered";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CaptureDeliveryCuttingTest,
    ::testing::Values(CuttingCase{"MonoCyclesSmallerThanTheBuffer", 1, 960, {256, 300, 1024}},
                      CuttingCase{"StereoCyclesLargerThanTheBuffer", 2, 100, {1024, 333}},
                      CuttingCase{"CyclesThatDivideTheBuffer", 2, 1024, {512}},
                      CuttingCase{"OneFrameBuffers", 1, 1, {7, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The ring starts again at its beginning whenever the I/O thread emptied it, so a buffer of a
// size that does not divide the ring still comes out whole when the writes wrap around it many
// times: ten seconds of ring, a minute of audio.
TEST(CaptureDeliveryTest, AMinuteThroughATenSecondRingArrivesIntact) {
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(8000, 2));
    delivery.setBufferFrames(777);
    Sink sink;
    delivery.start(&Sink::callback, &sink);
    std::uint32_t next = 0;
    while (next < 8000 * 60) {
        produceCounting(delivery, 1000, next);
        if (next % 40000 == 0) {
            ASSERT_TRUE(sink.waitForSamples((next - next % 777) * 2u));
        }
    }
    delivery.end("done", false);
    ASSERT_TRUE(sink.waitForSamples(std::size_t{next} * 2));
    EXPECT_TRUE(countsUpFrom(sink.samples(), 2));
}

// A host that stops reading for less than the ring holds loses nothing; one that stops for
// longer loses what did not fit and is told once, in frames of the capture and of the stream it
// reads (here a quarter of the rate, as after a conversion).
TEST(CaptureDeliveryTest, AStallWithinTheRingLosesNothingAndAnOverflowIsReportedOnce) {
    LoggerCapture log;
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(1000, 1));  // a ring of 10000 frames
    delivery.setBufferFrames(100);
    delivery.setHostRate(250);
    Sink sink;
    delivery.start(&Sink::callback, &sink);

    sink.stallNextCall(300ms);
    std::uint32_t next = 0;
    produceCounting(delivery, 100, next);
    std::this_thread::sleep_for(50ms);  // the callback is stalled now
    for (int i = 0; i < 90; ++i) {
        ASSERT_EQ(produceCounting(delivery, 100, next), 100u) << "the ring had room";
    }
    ASSERT_TRUE(sink.waitForSamples(next));
    EXPECT_TRUE(countsUpFrom(sink.samples(), 1));
    EXPECT_TRUE(log->linesWithMessage("Captured audio dropped: the capture buffer overflowed").empty());

    sink.stallNextCall(400ms);
    produceCounting(delivery, 100, next);
    std::this_thread::sleep_for(50ms);
    std::uint32_t offered = 0;
    for (int i = 0; i < 120; ++i) {
        offered += 100;
        produceCounting(delivery, 100, next);
    }
    const std::uint32_t lost = offered - (next - 9200);
    ASSERT_GT(lost, 0u);
    ASSERT_TRUE(sink.waitForSamples(next));
    // Reported once the reader has caught up.
    const std::string kDropped = "Captured audio dropped: the capture buffer overflowed";
    for (int i = 0; i < 400 && log->linesWithMessage(kDropped).empty(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    produceCounting(delivery, 100, next);
    ASSERT_TRUE(sink.waitForSamples(next));
    delivery.stop();
    const auto dropped = log->linesWithMessage(kDropped);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].value("dropped_frames"), std::to_string(lost));
    EXPECT_EQ(dropped[0].value("buffer_seconds"), "10.0");
    EXPECT_EQ(dropped[0].value("gap_frames"), std::to_string((lost + 2) / 4));
    EXPECT_EQ(dropped[0].value("gap_seconds"), dropped[0].value("dropped_seconds"));
    EXPECT_TRUE(countsUpFrom(sink.samples(), 1)) << "what was kept is whole and in order";
}

// A callback may stop its own capture; nothing is called after stop() returns, and audio
// captured before start() is not handed to the callback.
TEST(CaptureDeliveryTest, StopsFromItsOwnCallbackAndNothingComesAfterTheStop) {
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(48000, 1));
    delivery.setBufferFrames(10);
    std::uint32_t next = 0;
    produceCounting(delivery, 50, next);  // not started: not taken

    struct Stopper {
        CaptureDelivery* delivery;
        std::atomic<int> calls{0};
        static void callback(void* context, const float*, std::uint32_t, std::uint32_t) {
            auto* self = static_cast<Stopper*>(context);
            self->calls.fetch_add(1);
            self->delivery->stop();
        }
    } stopper{&delivery};
    delivery.start(&Stopper::callback, &stopper);
    EXPECT_TRUE(delivery.taking());
    produceCounting(delivery, 30, next);
    for (int i = 0; i < 200 && stopper.calls.load() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(stopper.calls.load(), 1);
    EXPECT_FALSE(delivery.taking());
    produceCounting(delivery, 30, next);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stopper.calls.load(), 1);
}

// An end asked for with a delay gives way to the capture's own end, whose reason is the one
// kept and logged; on its own it ends the capture once the delay is over.
TEST(CaptureDeliveryTest, ADelayedEndGivesWayToTheCapturesOwnReason) {
    struct Case {
        bool ownEndFirst;
        const char* reason;
    };
    for (const Case& c : {Case{true, "connection error"}, Case{false, "the graph's connection was lost"}}) {
        LoggerCapture log;
        CaptureDelivery delivery;
        ASSERT_TRUE(delivery.open(48000, 2));
        Sink sink;
        delivery.start(&Sink::callback, &sink);
        delivery.endAfter("the graph's connection was lost", 150ms);
        if (c.ownEndFirst) {
            delivery.end("connection error");
        }
        for (int i = 0; i < 200 && !delivery.ended(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(delivery.ended());
        EXPECT_EQ(delivery.endReason(), c.reason);
        const auto lines = log->linesWithMessage("Audio capture lost");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].value("error"), c.reason);
    }
}

// A server that sends its audio as the clock goes, a cycle every 10 ms, and can stop sending.
class PacedServer {
  public:
    PacedServer(CaptureDelivery& delivery, std::uint32_t rate)
        : delivery_(delivery), rate_(rate), origin_(std::chrono::steady_clock::now()) {}

    // Sends what the clock says is due, for `duration`.
    void play(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            sendDue();
            std::this_thread::sleep_for(10ms);
        }
        sendDue();
    }
    // Sends nothing for `duration`; what it would have sent is never sent.
    void skip(std::chrono::milliseconds duration) {
        std::this_thread::sleep_for(duration);
        origin_ += duration;
    }
    // Sends nothing for `duration`, then all of it at once.
    void hold(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
    // Runs `duration` without the capture, as a graph whose clock tells the cycles missed.
    void miss(std::chrono::milliseconds duration) {
        sendDue();
        const std::uint64_t frames = static_cast<std::uint64_t>(duration.count()) * rate_ / 1000;
        std::this_thread::sleep_for(duration);
        origin_ += duration;
        delivery_.missed(frames);
    }

  private:
    void sendDue() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - origin_;
        const auto due = static_cast<std::uint64_t>(elapsed.count() * rate_);
        if (due > sent_) {
            produceCounting(delivery_, due - sent_, next_);
            sent_ = due;
        }
    }

    CaptureDelivery& delivery_;
    const std::uint32_t rate_;
    std::chrono::steady_clock::time_point origin_;
    std::uint64_t sent_ = 0;
    std::uint32_t next_ = 0;
};

// The I/O thread feeds the timeline (whose rules are tested on their own, without a clock) and
// tells what it finds in frames of the stream the host reads (here 16 kHz from a 1 kHz capture): a
// stall seen while no audio comes at all, its return with the gap, missed cycles still untold at
// the stop. Before the start and after the stop nothing is watched.
TEST(CaptureDeliveryTest, TheIoThreadTellsTheTimelineInFramesOfTheHostsStream) {
    const std::string kStalled =
        "No audio has come from the audio server for a while; the capture is stalled";
    const std::string kBack = "Audio comes from the audio server again; the capture had none for a while";
    const std::string kGap = "The audio server sent no audio for a moment; the capture has a gap";
    LoggerCapture log;
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(1000, 1));
    delivery.setBufferFrames(10);
    delivery.setHostRate(16000);
    delivery.setStallAfter(100ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(log->linesWithMessage(kStalled).empty()) << "reported before the start";

    Sink sink;
    delivery.start(&Sink::callback, &sink);
    PacedServer server(delivery, 1000);
    server.play(100ms);
    server.skip(300ms);
    const auto stalled = log->linesWithMessage(kStalled);
    ASSERT_EQ(stalled.size(), 1u) << "a stall of the started capture was not reported";
    EXPECT_EQ(stalled[0].value("seconds"), "0.1");

    server.play(700ms);  // the return is told half a second after the audio came back
    const auto back = log->linesWithMessage(kBack);
    ASSERT_EQ(back.size(), 1u);
    const double told = std::stod(back[0].value("gap_seconds").value_or("nan"));
    // The stretch skipped, give or take a cycle and the scheduling of a busy machine.
    EXPECT_NEAR(told, 0.3, 0.06);
    EXPECT_NEAR(std::stod(back[0].value("gap_frames").value_or("nan")), told * 16000, 8);

    server.miss(20ms);
    delivery.stop();
    const auto gaps = log->linesWithMessage(kGap);
    ASSERT_EQ(gaps.size(), 1u) << "the miss before the stop went untold";
    EXPECT_EQ(gaps[0].value("gap_frames"), "320");  // 20 ms at 16 kHz
    EXPECT_EQ(gaps[0].value("gap_seconds"), "0.02");
    EXPECT_FALSE(gaps[0].value("track")) << "a capture without a microphone names no track";

    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(log->linesWithMessage(kStalled).size(), 1u) << "a stopped capture is not watched";
}

// With a microphone every gap names its track: the stream's own gaps are the system audio's, and
// the microphone's stretches of silence, handed over by the capturing thread, are told on their
// own lines in frames of the host's stream: those that ended as they come, the one under way at
// the stop.
TEST(CaptureDeliveryTest, WithAMicrophoneEveryGapNamesItsTrack) {
    const std::string kBack = "The microphone is back; its channel was silence while it was missing";
    const std::string kStopped =
        "The capture stopped while the microphone was missing; its channel was silence since";
    const std::string kGap = "The audio server sent no audio for a moment; the capture has a gap";
    LoggerCapture log;
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(1000, 2, true));
    delivery.setBufferFrames(10);
    delivery.setHostRate(16000);
    Sink sink;
    delivery.start(&Sink::callback, &sink);
    std::uint32_t next = 0;
    produceCounting(delivery, 100, next);
    delivery.microphoneGap(250);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (log->linesWithMessage(kBack).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto back = log->linesWithMessage(kBack);
    ASSERT_EQ(back.size(), 1u) << "the I/O thread did not tell the stretch that ended";
    EXPECT_EQ(back[0].value("gap_frames"), "4000");  // 250 ms at 16 kHz
    EXPECT_EQ(back[0].value("gap_seconds"), "0.25");
    EXPECT_EQ(back[0].value("track"), "microphone");

    delivery.missed(20);
    produceCounting(delivery, 10, next);
    delivery.microphoneGapUnderWay(500);
    delivery.stop();
    const auto gaps = log->linesWithMessage(kGap);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].value("gap_frames"), "320");
    EXPECT_EQ(gaps[0].value("track"), "system");
    const auto stopped = log->linesWithMessage(kStopped);
    ASSERT_EQ(stopped.size(), 1u) << "the stretch under way at the stop went untold";
    EXPECT_EQ(stopped[0].value("gap_frames"), "8000");
    EXPECT_EQ(stopped[0].value("track"), "microphone");
    EXPECT_EQ(log->linesWithMessage(kBack).size(), 1u);
}

// A capture that ends (its server went) while the microphone is missing tells the stretch up to
// there: a capture opened again counts its own.
TEST(CaptureDeliveryTest, TheEndOfALostCaptureTellsTheMicrophonesStretchUnderWay) {
    const std::string kStopped =
        "The capture stopped while the microphone was missing; its channel was silence since";
    LoggerCapture log;
    CaptureDelivery delivery;
    ASSERT_TRUE(delivery.open(1000, 2, true));
    Sink sink;
    delivery.start(&Sink::callback, &sink);
    std::uint32_t next = 0;
    produceCounting(delivery, 100, next);
    delivery.microphoneGapUnderWay(60);
    delivery.end("the audio server went away");
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!delivery.ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(delivery.ended());
    delivery.stop();
    const auto stopped = log->linesWithMessage(kStopped);
    ASSERT_EQ(stopped.size(), 1u) << "told never or twice";
    EXPECT_EQ(stopped[0].value("gap_frames"), "60");
    EXPECT_EQ(stopped[0].value("track"), "microphone");
}

}  // namespace
}  // namespace tavrin::testing
