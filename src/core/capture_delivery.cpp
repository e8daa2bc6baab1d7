#include "core/capture_delivery.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include "output/audio_stream_metadata.h"
#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

namespace {

// The ring holds this many seconds of what the capture hands on (its mixdown, or left and right):
// a host may stall that long unharmed.
constexpr std::uint32_t kDeliveryRingSeconds = 10;
// The device buffer until one is set: 1/50 s (20 ms). The I/O thread wakes once per buffer.
constexpr std::uint32_t kDefaultDeliveriesPerSecond = 50;
// Frames handed to the callback per call at most: a large device buffer that a recorder's ring
// takes however full it is. A backlog goes out in several calls.
constexpr std::size_t kMaxFramesPerCall = 8192;
// The microphone's stretches that may wait to be told: more than the I/O thread can miss between
// two looks (one ends at most per microphone that comes back).
constexpr std::size_t kMicrophoneGapsHeld = 64;
// An overflow that goes on is reported at least this often.
constexpr std::chrono::seconds kOverflowReportEvery{10};

std::int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CaptureDelivery::~CaptureDelivery() {
    if (thread_.joinable()) {
        quit_.store(true);
        wake();
        thread_.join();
    }
}

Expected<void, std::string> CaptureDelivery::open(std::uint32_t rate, std::uint32_t channels,
                                                  bool microphone) {
    rate_ = std::max<std::uint32_t>(rate, 1);
    channels_ = std::max<std::uint32_t>(channels, 1);
    microphone_ = microphone;
    timeline_ = CaptureTimeline(rate_);
    // Ten seconds of what the capture hands on: a mono capture's ring is half a stereo one's.
    const std::size_t capacity = static_cast<std::size_t>(rate_) * kDeliveryRingSeconds * channels_;
    try {
        ring_ = std::make_unique<SpscRing<float>>(capacity);
        aside_ = std::make_unique_for_overwrite<float[]>(capacity / 2 + channels_);
        if (microphone_) {
            microphoneGaps_ = std::make_unique<SpscRing<std::uint64_t>>(kMicrophoneGapsHeld);
        }
    } catch (const std::bad_alloc&) {
        return unexpected(std::string("no memory for the capture buffer"));
    }
    bufferFrames_ = std::max<std::uint32_t>(rate_ / kDefaultDeliveriesPerSecond, 1);
    wakeAt_ = bufferSamples();
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) {
        return unexpected(std::string("cannot create the I/O thread's wake-up: ") + std::strerror(errno));
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        return unexpected(std::string("cannot start the I/O thread: ") + error.what());
    }
    pthread_setname_np(thread_.native_handle(), "tavrin-io");
    return {};
}

void CaptureDelivery::produced() {
    const std::uint64_t frames = keptFrames_.load(std::memory_order_relaxed) +
                                 droppedFrames_.load(std::memory_order_relaxed) +
                                 missedFrames_.load(std::memory_order_relaxed);
    if (frames != arrivedFrames_.load(std::memory_order_relaxed)) {
        // The only writer: an odd count says that a stamp is being written. Sequentially
        // consistent throughout, so that a reader that sees the same even count before and after
        // has read one stamp whole.
        const std::uint32_t sequence = arrivalSequence_.load();
        arrivalSequence_.store(sequence + 1);
        arrivedFrames_.store(frames);
        arrivedAt_.store(nanosecondsNow());
        arrivalSequence_.store(sequence + 2);
    }
    if (taking_.load(std::memory_order_relaxed) && ring_->size() >= wakeAt_.load(std::memory_order_relaxed) &&
        !wakePending_.exchange(true)) {
        wake();
    }
}

void CaptureDelivery::microphoneGap(std::uint64_t frames) {
    if (microphoneGaps_ == nullptr) {
        return;
    }
    if (microphoneGaps_->write(&frames, 1) == 0) {
        microphoneGapsLost_.fetch_add(frames, std::memory_order_relaxed);  // told with the next
    }
    if (!wakePending_.exchange(true)) {
        wake();
    }
}

void CaptureDelivery::setBufferFrames(std::uint32_t frames) {
    std::lock_guard lock(procMutex_);
    // Half the ring at most, so that a full buffer always fits beside the one being handed on.
    const std::size_t largest = ring_ ? ring_->capacity() / channels_ / 2 : frames;
    bufferFrames_.store(
        static_cast<std::uint32_t>(std::clamp<std::size_t>(frames, 1, std::max<std::size_t>(largest, 1))));
    const std::size_t buffer = bufferSamples();
    wakeAt_.store(buffer > asideCount_ ? buffer - asideCount_ : 1);
}

std::size_t CaptureDelivery::bufferSamples() const {
    return static_cast<std::size_t>(bufferFrames_.load(std::memory_order_relaxed)) * channels_;
}

CaptureDelivery::Arrival CaptureDelivery::lastArrival() const {
    for (;;) {
        const std::uint32_t before = arrivalSequence_.load();
        const Arrival arrival{arrivedFrames_.load(), arrivedAt_.load()};
        if (before % 2 == 0 && arrivalSequence_.load() == before) {
            return arrival;
        }
    }
}

void CaptureDelivery::start(CaptureCallback callback, void* context) {
    std::lock_guard lock(procMutex_);
    // Audio from before the start is not this callback's.
    ring_->consume(ring_->readable().size());
    asideCount_ = 0;
    wakeAt_.store(bufferSamples());
    context_ = context;
    callback_ = callback;
    taking_.store(!lost_.load());
    {
        std::lock_guard timeline(timelineMutex_);
        timeline_.start(lastArrival().frames, nanosecondsNow());
    }
    wake();  // the stall watch starts now, whether or not audio comes
}

void CaptureDelivery::stop() {
    const bool fromCallback = thread_.get_id() == std::this_thread::get_id();
    std::unique_lock lock(procMutex_, std::defer_lock);
    if (!fromCallback) {
        lock.lock();  // a callback that stops its capture already holds it
    }
    const bool wasTaking = taking_.exchange(false);
    if (callback_ != nullptr) {
        reportDrops(true);
    }
    callback_ = nullptr;
    context_ = nullptr;
    std::lock_guard timeline(timelineMutex_);
    tellMicrophoneGaps();
    tellMicrophoneUnderWay(wasTaking);
    const std::int64_t now = nanosecondsNow();
    const auto tellHost = [this](const CaptureTimeline::Report& report) { tell(report); };
    timeline_.missed(missedFrames_.load(std::memory_order_relaxed), now, true, tellHost);
    if (wasTaking && !lost_.load()) {
        timeline_.stop(lastArrival(), now, tellHost);
    } else {
        timeline_.reset(lastArrival().frames);
    }
}

void CaptureDelivery::end(const std::string& reason, bool report) {
    std::call_once(lostOnce_, [&] {
        lostReason_ = reason;
        taking_.store(false);
        lost_.store(true, std::memory_order_release);
        if (report) {
            logger()->error("Audio capture lost", {{"error", reason}});
        }
        wake();
    });
}

void CaptureDelivery::endAfter(const std::string& reason, std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(endMutex_);
        if (endReason_) {
            return;
        }
        endReason_ = reason;
        endAt_ = std::chrono::steady_clock::now() + delay;
    }
    wake();
}

void CaptureDelivery::wake() {
    const std::uint64_t one = 1;
    // A counter that is already set wakes the thread all the same: nothing to do on failure.
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

void CaptureDelivery::run() {
    for (;;) {
        // A backlog that collected while the callback ran goes out without waiting.
        if (ring_->size() < wakeAt_.load() || !taking_.load()) {
            int timeout = stallWatchTimeoutMs();
            if (std::lock_guard lock(endMutex_); endAt_) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*endAt_ - std::chrono::steady_clock::now());
                const int untilEnd = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
                timeout = timeout < 0 ? untilEnd : std::min(timeout, untilEnd);
            }
            pollfd wakeUp{wakeFd_.get(), POLLIN, 0};
            while (::poll(&wakeUp, 1, timeout) < 0 && errno == EINTR) {
            }
        }
        std::optional<std::string> endNow;
        if (std::lock_guard lock(endMutex_); endAt_ && std::chrono::steady_clock::now() >= *endAt_) {
            endNow = endReason_;
            endAt_.reset();
        }
        if (endNow) {
            end(*endNow);  // an end of the capture's own came first and keeps its reason
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(wakeFd_.get(), &count, sizeof count);
        // Cleared before the ring is read: audio written from here on wakes the thread again.
        wakePending_.store(false);
        if (quit_.load()) {
            return;
        }
        const bool lost = lost_.load(std::memory_order_acquire);
        watchTimeline();
        handOn(lost);
        if (microphoneGaps_ != nullptr) {
            std::lock_guard lock(timelineMutex_);
            tellMicrophoneGaps();
        }
        if (lost && !ended_.load()) {
            // Nothing is written after the end: what was captured has now all been handed on, the
            // last buffer short if need be.
            handOn(true);
            if (microphoneGaps_ != nullptr) {
                // A capture opened again after a lost server counts its own stretch from its start.
                std::lock_guard lock(timelineMutex_);
                tellMicrophoneGaps();
                tellMicrophoneUnderWay(true);
            }
            ended_.store(true);
        }
    }
}

int CaptureDelivery::stallWatchTimeoutMs() {
    std::lock_guard lock(timelineMutex_);
    if (!taking_.load() || timeline_.stalled()) {
        return -1;  // nothing to watch, or already reported: the next audio wakes the thread
    }
    // A few looks per stall time: a stall is reported at most a quarter of it late.
    return static_cast<int>(std::max<std::int64_t>(stallAfterMs_.load() / 4, 1));
}

LogContext CaptureDelivery::gapContext(double seconds, const char* track) const {
    const std::uint32_t host = hostRate_.load();
    const auto frames = static_cast<std::uint64_t>(std::llround(seconds * (host != 0 ? host : rate_)));
    LogContext context{{std::string(texts::kGapFramesKey), std::to_string(frames)},
                       {std::string(texts::kGapSecondsKey), formatDouble(std::round(seconds * 1000) / 1000)}};
    if (microphone_) {
        context.emplace_back(std::string(texts::kGapTrackKey), track != nullptr ? track : kSystemTrack);
    }
    return context;
}

void CaptureDelivery::tellMicrophoneUnderWay(bool tell) {
    const std::uint64_t underWay = microphoneUnderWay_.exchange(kNoGap);
    if (underWay != kNoGap && tell) {
        logger()->info(texts::kStoppedInMicrophoneGap,
                       gapContext(static_cast<double>(underWay) / rate_, kMicrophoneTrack));
    }
}

void CaptureDelivery::tellMicrophoneGaps() {
    if (microphoneGaps_ == nullptr) {
        return;
    }
    const auto tellOne = [this](std::uint64_t frames) {
        logger()->info(texts::kMicrophoneBack,
                       gapContext(static_cast<double>(frames) / rate_, kMicrophoneTrack));
    };
    const SpscRing<std::uint64_t>::Readable ended = microphoneGaps_->readable();
    for (const auto piece : {ended.first, ended.second}) {
        for (const std::uint64_t frames : piece) {
            tellOne(frames);
        }
    }
    microphoneGaps_->consume(ended.size());
    if (const std::uint64_t lost = microphoneGapsLost_.exchange(0); lost != 0) {
        tellOne(lost);
    }
}

void CaptureDelivery::watchTimeline() {
    std::lock_guard lock(timelineMutex_);
    const std::int64_t now = nanosecondsNow();
    const bool watching = taking_.load() && !lost_.load();
    timeline_.missed(missedFrames_.load(std::memory_order_relaxed), now, !watching,
                     [this](const CaptureTimeline::Report& report) { tell(report); });
    if (!watching) {
        // Not started, stopped or ended: the watch starts afresh at the next start.
        timeline_.reset(lastArrival().frames);
        return;
    }
    timeline_.look(lastArrival(), now, stallAfterMs_.load() * 1'000'000,
                   [this](const CaptureTimeline::Report& report) { tell(report); });
}

void CaptureDelivery::tell(const CaptureTimeline::Report& report) const {
    using Kind = CaptureTimeline::Report::Kind;
    switch (report.kind) {
        case Kind::stalled:
            logger()->error("No audio has come from the audio server for a while; the capture is stalled",
                            {{"seconds", formatDouble(report.stalledSeconds)}});
            return;
        case Kind::returned: {
            LogContext context{
                {"stalled_seconds", formatDouble(std::round(report.stalledSeconds * 10) / 10)}};
            const LogContext gapKeys = gapContext(report.gapSeconds);
            context.insert(context.end(), gapKeys.begin(), gapKeys.end());
            logger()->info(texts::kAudioReturned, context);
            return;
        }
        case Kind::gap:
            logger()->info(texts::kServerGap, gapContext(report.gapSeconds));
            return;
        case Kind::stoppedInGap:
            logger()->info(texts::kStoppedInGap, gapContext(report.gapSeconds));
            return;
    }
}

void CaptureDelivery::copyOut(const SpscRing<float>::Readable& readable, std::size_t from, std::size_t count,
                              float* out) {
    const std::size_t split = readable.first.size();
    if (from < split) {
        const std::size_t part = std::min(count, split - from);
        std::memcpy(out, readable.first.data() + from, part * sizeof(float));
        out += part;
        from += part;
        count -= part;
    }
    if (count > 0) {
        std::memcpy(out, readable.second.data() + (from - split), count * sizeof(float));
    }
}

void CaptureDelivery::handOn(bool everything) {
    std::lock_guard lock(procMutex_);
    const SpscRing<float>::Readable readable = ring_->readable();
    const std::size_t total = readable.size();
    const std::size_t buffer = bufferSamples();
    if (callback_ == nullptr) {
        ring_->consume(total);
        asideCount_ = 0;
        wakeAt_.store(buffer);
        return;
    }
    // Whole buffers only, so that the callback sees the same cut every cycle. First the buffer
    // begun last time, then whole buffers straight from the ring (one that wraps past the ring's
    // end is copied together), then the start of the next one is put aside, so the ring empties.
    std::size_t taken = 0;
    while (asideCount_ > 0) {
        // (More than a buffer is put aside when the buffer was made smaller since.)
        const std::size_t more = asideCount_ < buffer ? std::min(buffer - asideCount_, total - taken) : 0;
        copyOut(readable, taken, more, aside_.get() + asideCount_);
        asideCount_ += more;
        taken += more;
        if (asideCount_ < buffer) {
            break;  // the ring is empty
        }
        std::size_t at = 0;
        for (; asideCount_ - at >= buffer; at += buffer) {
            deliver(aside_.get() + at, buffer);
        }
        std::memmove(aside_.get(), aside_.get() + at, (asideCount_ - at) * sizeof(float));
        asideCount_ -= at;
    }
    const std::size_t split = readable.first.size();
    for (; asideCount_ == 0 && total - taken >= buffer; taken += buffer) {
        if (taken + buffer <= split) {
            deliver(readable.first.data() + taken, buffer);
        } else if (taken >= split) {
            deliver(readable.second.data() + (taken - split), buffer);
        } else {
            copyOut(readable, taken, buffer, aside_.get());
            deliver(aside_.get(), buffer);
        }
    }
    copyOut(readable, taken, total - taken, aside_.get() + asideCount_);
    asideCount_ += total - taken;
    if (everything && asideCount_ > 0) {
        deliver(aside_.get(), asideCount_);
        asideCount_ = 0;
    }
    ring_->consume(total);
    wakeAt_.store(buffer > asideCount_ ? buffer - asideCount_ : 1);
    if (callback_ != nullptr) {
        reportDrops(false);
    }
}

void CaptureDelivery::deliver(const float* samples, std::size_t sampleCount) {
    std::size_t frames = sampleCount / channels_;
    while (frames > 0 && callback_ != nullptr) {
        const auto count = static_cast<std::uint32_t>(std::min(frames, kMaxFramesPerCall));
        callback_(context_, samples, count, channels_);
        samples += static_cast<std::size_t>(count) * channels_;
        frames -= count;
    }
}

void CaptureDelivery::reportDrops(bool final) {
    const std::uint64_t dropped = droppedFrames_.load(std::memory_order_relaxed);
    if (dropped == reportedDrops_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!overflowSince_) {
        overflowSince_ = now;
    }
    const bool caughtUp = ring_->size() < bufferSamples();
    if (!final && !caughtUp && now - *overflowSince_ < kOverflowReportEvery) {
        return;
    }
    const std::uint64_t frames = dropped - reportedDrops_;
    const double seconds = static_cast<double>(frames) / rate_;
    LogContext context{
        {std::string(texts::kDroppedFramesKey), std::to_string(frames)},
        {std::string(texts::kDroppedSecondsKey), formatDouble(std::round(seconds * 1000.0) / 1000.0)},
        {"buffer_seconds", formatDouble(static_cast<double>(ring_->capacity()) / channels_ / rate_)},
        {"reason",
         "the audio was not taken out for longer than the buffer holds (is the host "
         "reading standard output?)"}};
    const LogContext gapKeys = gapContext(seconds);
    context.insert(context.end(), gapKeys.begin(), gapKeys.end());
    logger()->error(texts::kAudioDropped, context);
    reportedDrops_ = dropped;
    overflowSince_.reset();
}

}  // namespace tavrin
