/*
 * Wraps one backend capture at a time and swaps in a new one when it dies, so the host's callback
 * sees a single stream. The host's calls record the wanted state and settings under `mutex_` and
 * act on the current capture outside it. The watcher thread polls that capture, removes it once it
 * is dead, reopens until one is alive, reapplies the settings and starts it. Audio passes through
 * `forward()`, which shares only atomics with the watcher; their timestamps give the length of the
 * logged gap. Where both mutexes are needed, `controlMutex_` is taken before `mutex_`.
 */
#include "core/reconnecting_capture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "output/audio_stream_metadata.h"
#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

namespace {

// Late first audio that a capture opened again does not tell itself: less than its least gap.
constexpr std::chrono::milliseconds kUntoldLateness{100};

std::int64_t nanoseconds(ReconnectingCapture::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Rounds to whole milliseconds for the log: 1.23456 s becomes 1.235.
std::string seconds(std::chrono::duration<double> duration) {
    return formatDouble(std::round(duration.count() * 1000) / 1000);
}

}  // namespace

ReconnectingCapture::ReconnectingCapture(std::unique_ptr<BackendCapture> first, Reopen reopen, Timing timing,
                                         std::uint32_t sampleRate)
    : reopen_(std::move(reopen)), timing_(timing), sampleRate_(sampleRate), current_(std::move(first)) {
    // Started in the body, once every member is initialized, because `watch()` uses the mutex, the
    // condition variable and the flags at once.
    watcher_ = std::thread([this] { watch(); });
}

ReconnectingCapture::~ReconnectingCapture() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that the watcher cannot check its predicate, miss the change and
        // then sleep through the notification.
        quit_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

// Storing the setting and reading `current_` under one lock leaves no gap for a swap: the watcher
// either finds the value when it installs the next capture, or that capture is already the one
// returned here. The caller applies the value after the lock is released, and the shared pointer
// keeps the capture alive meanwhile.
std::shared_ptr<BackendCapture> ReconnectingCapture::keep(std::optional<std::uint32_t>& setting,
                                                          std::uint32_t value) {
    std::lock_guard lock(mutex_);
    setting = value;
    return current_;
}

void ReconnectingCapture::setBufferFrames(std::uint32_t frames) {
    wholeBuffer_.store(frames, std::memory_order_relaxed);
    if (const auto capture = keep(bufferFrames_, frames)) {
        capture->setBufferFrames(frames);
    }
}

std::uint32_t ReconnectingCapture::bufferFrames() const {
    std::lock_guard lock(mutex_);
    if (current_) {
        return current_->bufferFrames();
    }
    // With no capture and no size set, answers 20 ms of frames: 960 at 48000 Hz.
    return bufferFrames_ ? *bufferFrames_ : sampleRate_ / 50;
}

void ReconnectingCapture::setHostRate(std::uint32_t rate) {
    if (const auto capture = keep(hostRate_, rate)) {
        capture->setHostRate(rate);
    }
}

std::optional<MicrophoneInfo> ReconnectingCapture::microphone() const {
    std::shared_ptr<BackendCapture> capture;
    {
        std::lock_guard lock(mutex_);
        capture = current_;
    }
    return capture ? capture->microphone() : std::nullopt;
}

bool ReconnectingCapture::isAlive() const {
    std::lock_guard lock(mutex_);
    if (started_) {
        return !gaveUp_;
    }
    return !gaveUp_ && current_ && current_->isAlive();
}

void ReconnectingCapture::start(CaptureCallback callback, void* context) {
    std::lock_guard control(controlMutex_);
    std::shared_ptr<BackendCapture> capture;
    {
        std::lock_guard lock(mutex_);
        callback_ = callback;
        context_ = context;
        started_ = true;
        capture = current_;
    }
    // Null when a stop came while a lost capture was being replaced. The watcher then sees a
    // started stream without a capture and opens one.
    if (capture) {
        capture->start(&ReconnectingCapture::forward, this);
    }
    changed_.notify_all();
}

void ReconnectingCapture::forward(void* context, const float* samples, std::uint32_t frames,
                                  std::uint32_t channels) {
    auto* self = static_cast<ReconnectingCapture*>(context);
    const Clock::time_point now = Clock::now();
    self->lastAudioAt_.store(nanoseconds(now), std::memory_order_release);
    if (self->firstAudioAt_.load(std::memory_order_relaxed) == 0) {
        // The buffer is whole once its last frame came: its first came a buffer's time before.
        const std::uint32_t whole = std::max(frames, self->wholeBuffer_.load(std::memory_order_relaxed));
        // Widened to 64 bits before multiplying. For 960 frames at 48000 Hz the first frame is put
        // 20 ms before now.
        const auto first = now - std::chrono::nanoseconds(static_cast<std::int64_t>(whole) * 1'000'000'000 /
                                                          self->sampleRate_);
        std::int64_t none = 0;
        // Stores only over a 0, so a time already noted is kept.
        self->firstAudioAt_.compare_exchange_strong(none, nanoseconds(first), std::memory_order_release);
    }
    self->callback_.load(std::memory_order_acquire)(self->context_.load(std::memory_order_acquire), samples,
                                                    frames, channels);
}

ReconnectingCapture::Clock::time_point ReconnectingCapture::audioResumedAt(Clock::time_point startedAt) {
    std::int64_t first = 0;
    // The loop does its waiting in the condition: `pause()` sleeps between looks and ends the loop
    // early on a stop.
    for (const auto until = startedAt + timing_.firstAudioWithin;
         (first = firstAudioAt_.load(std::memory_order_acquire)) == 0 && Clock::now() < until &&
         pause(timing_.lookEvery);) {
    }
    const Clock::time_point firstAt{
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(first))};
    // With a start at 0 ms, a first frame at 40 ms ends the gap there; one at 250 ms, none at all,
    // or one dated back before the start gives 0 ms.
    return first != 0 && firstAt > startedAt && firstAt - startedAt < kUntoldLateness ? firstAt : startedAt;
}

void ReconnectingCapture::stop() {
    // Waits for the watcher to finish stopping an ended capture or starting the next one.
    std::lock_guard control(controlMutex_);
    std::shared_ptr<BackendCapture> capture;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the capture stops, or the watcher would take the stopped capture for a
        // lost one and open another. It also cuts short a `pause()` in the reopening loop.
        started_ = false;
        capture = current_;
    }
    changed_.notify_all();
    if (capture) {
        capture->stop();
    }
}

bool ReconnectingCapture::wanted() const {
    std::lock_guard lock(mutex_);
    return started_ && !quit_;
}

bool ReconnectingCapture::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, [&] { return quit_ || !started_; });
    return started_ && !quit_;
}

void ReconnectingCapture::watch() {
    for (;;) {
        std::shared_ptr<BackendCapture> ended;
        {
            std::unique_lock lock(mutex_);
            // Nothing to watch before the start, nor after the capture ended for good.
            changed_.wait(lock, [&] { return quit_ || (started_ && !gaveUp_); });
            // This is the polling interval; only destruction cuts it short, so the state has to be
            // checked again after it.
            changed_.wait_for(lock, timing_.lookEvery, [&] { return quit_; });
            if (quit_) {
                return;
            }
            // (Started with none: a start after a stop that came during a wait.)
            if (!started_ || gaveUp_ || (current_ && current_->isAlive())) {
                continue;
            }
        }
        const Clock::time_point detectedAt = Clock::now();
        {
            // The capture has handed on everything it captured: it stops and goes before the next
            // one may call the callback.
            std::lock_guard control(controlMutex_);
            std::lock_guard lock(mutex_);
            // Moved out under the lock but stopped after it, so that `isAlive()` and the setters
            // are not held up by the stop.
            ended = std::move(current_);
        }
        if (ended) {
            ended->stop();
            ended.reset();
        }
        // The time without audio begins where the last audio was handed on (the capture hands on
        // what it holds as it ends); the wait, where the end was seen.
        const std::int64_t last = lastAudioAt_.load(std::memory_order_acquire);
        // The earlier of the two times: audio last handed on at 5.00 s and an end noticed at 5.08
        // s give 5.00 s. Audio delivered during the stop can be later than the detection, which
        // then counts.
        const Clock::time_point lostAt =
            last != 0 ? std::min(detectedAt, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::nanoseconds(last))))
                      : detectedAt;
        logger()->info(texts::kServerWaiting,
                       {{std::string(texts::kServerWaitKey), seconds(timing_.serverWait)}});

        std::unique_ptr<BackendCapture> next = reopenUntilAlive(detectedAt);
        std::unique_lock control(controlMutex_);
        // Both locks are held from this check until the new capture has started, so a `stop()`
        // comes either before, and is seen here, or after, and finds the capture in `current_`.
        std::unique_lock lock(mutex_);
        if (!started_ || quit_) {
            // Stopped meanwhile: the stream ends where the capture was lost, and nothing restarts.
            lock.unlock();
            next.reset();
            continue;
        }
        if (!next) {
            // Nothing clears this flag, so the watcher sleeps from here until destruction, even if
            // `start()` is called again.
            gaveUp_ = true;
            lock.unlock();
            logger()->error(texts::kServerGone,
                            {{std::string(texts::kServerWaitKey), seconds(timing_.serverWait)}});
            continue;
        }
        if (bufferFrames_) {
            next->setBufferFrames(*bufferFrames_);
        }
        if (hostRate_) {
            next->setHostRate(*hostRate_);
        }
        current_ = std::move(next);
        // Reset after the old capture has stopped and before the new one starts, so that the next
        // time stored belongs to the new one.
        firstAudioAt_.store(0, std::memory_order_relaxed);
        const Clock::time_point startedAt = Clock::now();
        current_->start(&ReconnectingCapture::forward, this);
        const std::uint32_t rate = hostRate_ ? *hostRate_ : sampleRate_;
        lock.unlock();
        control.unlock();
        // Both locks must be free by now: `audioResumedAt()` takes `mutex_` through `pause()`, and
        // `microphone()` below takes it too. A gap of 2.5 s at 48000 Hz is logged as 120000
        // frames.
        const std::chrono::duration<double> gap = audioResumedAt(startedAt) - lostAt;
        LogContext context{
            {std::string(texts::kGapFramesKey), std::to_string(std::llround(gap.count() * rate))},
            {std::string(texts::kGapSecondsKey), seconds(gap)}};
        if (microphone()) {
            // The stream lacks that time in every channel: a gap of the system audio's track,
            // whose clock it keeps.
            context.emplace_back(std::string(texts::kGapTrackKey), kSystemTrack);
        }
        logger()->info(texts::kServerBack, context);
    }
}

std::unique_ptr<BackendCapture> ReconnectingCapture::reopenUntilAlive(Clock::time_point lostAt) {
    std::optional<std::string> lastFailure;
    // The limit is checked only before an attempt. With the default timing, one begun at 9.9 s may
    // still return a capture after the 10 s are over.
    while (wanted() && Clock::now() - lostAt < timing_.serverWait) {
        auto opened = reopen_();
        if (opened) {
            std::unique_ptr<BackendCapture> capture = std::move(opened).value();
            const Clock::time_point openedAt = Clock::now();
            while (!capture->isAlive() && Clock::now() - openedAt < timing_.aliveWithin &&
                   pause(timing_.aliveEvery)) {
            }
            if (capture->isAlive()) {
                return capture;
            }
            // Turns a capture that never came alive into an ordinary failure, so it shares the
            // logging and retry below. The capture itself is destroyed at the end of this block,
            // before the next attempt.
            opened = unexpected(Error{Error::Code::failed, "the capture did not start"});
        }
        // No server is said once by the backend; anything else once per new reason.
        if (opened.error().code != Error::Code::noServer && opened.error().message != lastFailure) {
            lastFailure = opened.error().message;
            logger()->error("Failed to open the capture again", {{"error", *lastFailure}});
        }
        if (!pause(timing_.retryEvery)) {
            break;
        }
    }
    return nullptr;
}

}  // namespace tavrin
