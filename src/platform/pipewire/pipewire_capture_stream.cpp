#include "platform/pipewire/pipewire_capture_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin::pipewire {

namespace {

// The stream takes one plane per position of 7.1 (the positions every common layout is made of),
// so that each channel of a stream it is linked to arrives apart, whatever the layout; the data
// thread folds them into left and right as the graph's own channel mixer would, then mixes down or
// interleaves into the ring as it copies.
constexpr std::uint32_t kStreamChannels = 8;
constexpr std::array<spa_audio_channel, kStreamChannels> kStreamPositions = {
    SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
    SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR};
enum Plane { kFL, kFR, kFC, kLFE, kRL, kRR, kSL, kSR };
// The downmix of surround into stereo that the graph's channel mixer applies by default: the
// centre and the surround channels at -3 dB onto their side (the centre onto both), LFE at -6 dB
// onto both. Planes that nothing feeds are silence and add exactly nothing.
constexpr float kCentreLevel = 0.70710678f;
constexpr float kSurroundLevel = 0.70710678f;
constexpr float kLfeLevel = 0.5f;
// Silence for a plane that brings less than the cycle's others, in pieces of this many frames.
constexpr std::size_t kSilenceFrames = 8192;
constexpr std::array<float, kSilenceFrames> kSilence{};
// The ring's own channels: 2 (left, right) or 1 (their mixdown).
constexpr std::uint32_t kRingChannelsMax = 2;
// The ring holds this many seconds of what the capture hands on (its mixdown, or left and right):
// a host may stall that long unharmed.
constexpr std::uint32_t kRingSeconds = 10;
// The device buffer until one is set: 1/50 s (20 ms). The I/O thread wakes once per buffer, not
// per quantum.
constexpr std::uint32_t kDefaultBuffersPerSecond = 50;
// Frames handed to the callback per call at most: a large device buffer that a recorder's
// ring takes however full it is. A backlog goes out in several calls.
constexpr std::uint32_t kFramesPerCall = 8192;
// How long an end asked for from outside waits for the stream's own loss, which says more.
constexpr std::chrono::milliseconds kOutsideEndGrace{250};
// An overflow that goes on is reported at least this often.
constexpr std::chrono::seconds kOverflowReportInterval{10};

// One plane of a buffer: the floats its chunk holds, kept inside the memory the buffer maps.
std::span<const float> planeOf(const spa_data& block) {
    if (block.data == nullptr || block.chunk == nullptr) {
        return {};
    }
    const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
    const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
    return {reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(block.data) + offset),
            size / sizeof(float)};
}

using Planes = std::array<const float*, kStreamChannels>;

// Folds `count` frames of the planes, from frame `first`, into `out`: left and right interleaved
// (channels 2), or their mixdown, (left + right) / 2, so that the same full-scale tone on both
// sides stays full scale (channels 1). Four frames at a time (the default -O2 build does not
// vectorize a loop of unknown length), the rest one by one; the result is the same either way.
void fold(const Planes& planes, std::size_t first, std::size_t count, float* out, std::uint32_t channels) {
    using Four = float __attribute__((vector_size(16)));
    auto load = [&](Plane plane, std::size_t i) {
        Four v;
        std::memcpy(&v, planes[plane] + first + i, sizeof v);
        return v;
    };
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Four both = kCentreLevel * load(kFC, i) + kLfeLevel * load(kLFE, i);
        const Four left = load(kFL, i) + both + kSurroundLevel * (load(kRL, i) + load(kSL, i));
        const Four right = load(kFR, i) + both + kSurroundLevel * (load(kRR, i) + load(kSR, i));
        if (channels == 1) {
            const Four mixed = 0.5f * (left + right);
            std::memcpy(out + i, &mixed, sizeof mixed);
        } else {
            for (int k = 0; k < 4; ++k) {
                out[2 * (i + k)] = left[k];
                out[2 * (i + k) + 1] = right[k];
            }
        }
    }
    for (; i < count; ++i) {
        const std::size_t at = first + i;
        const float both = kCentreLevel * planes[kFC][at] + kLfeLevel * planes[kLFE][at];
        const float left = planes[kFL][at] + both + kSurroundLevel * (planes[kRL][at] + planes[kSL][at]);
        const float right = planes[kFR][at] + both + kSurroundLevel * (planes[kRR][at] + planes[kSR][at]);
        if (channels == 1) {
            out[i] = 0.5f * (left + right);
        } else {
            out[2 * i] = left;
            out[2 * i + 1] = right;
        }
    }
}

}  // namespace

PipeWireCaptureStream::PipeWireCaptureStream() = default;

PipeWireCaptureStream::~PipeWireCaptureStream() {
    if (ioThread_.joinable()) {
        quit_.store(true);
        wakeIOThread();
        ioThread_.join();
    }
    if (connection_.loop() != nullptr) {
        LoopLock lock(connection_.loop());
        // No events from here on: our own disconnect is no loss.
        streamHook_.remove();
        if (stream_) {
            // Returns once the data thread has left the process callback for good.
            pw_stream_disconnect(stream_.get());
        }
        stream_.reset();
    }
    connection_.close();
}

Expected<void, std::string> PipeWireCaptureStream::open(const Settings& settings,
                                                        std::chrono::milliseconds timeout) {
    settings_ = settings;
    ringChannels_ = settings.channels == 1 ? 1 : kRingChannelsMax;
    try {
        // Ten seconds of what the capture hands on: a mono capture's ring is half a stereo one's.
        ring_ = std::make_unique<SpscRing<float>>(static_cast<std::size_t>(settings.rate) * kRingSeconds *
                                                  ringChannels_.load());
    } catch (const std::bad_alloc&) {
        return unexpected(std::string("no memory for the capture buffer"));
    }
    bufferFrames_ = std::max<std::uint32_t>(settings.rate / kDefaultBuffersPerSecond, 1);
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) {
        return unexpected(std::string("cannot create the I/O thread's wake-up: ") + std::strerror(errno));
    }
    try {
        ioThread_ = std::thread([this] { runIOThread(); });
    } catch (const std::system_error& error) {
        return unexpected(std::string("cannot start the I/O thread: ") + error.what());
    }
    pthread_setname_np(ioThread_.native_handle(), "tavrin-io");

    if (auto opened =
            connection_.open("tavrin-capture", timeout, PipeWireConnection::Scheduling::realtimeData);
        !opened) {
        return opened;
    }
    LoopLock lock(connection_.loop());
    // The node is a plain recording stream that nothing links on its own: the graph mirror links
    // the chosen applications into it. It runs even while nothing is linked, so the host gets
    // silence rather than nothing when no application plays.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Stream/Input/Audio", PW_KEY_NODE_NAME, settings.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        settings.description.c_str(), PW_KEY_MEDIA_NAME, settings.description.c_str(),
        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_DONT_RECONNECT,
        "true", PW_KEY_APP_NAME, "tavrin", "stream.dont-remix", "true", nullptr);
    stream_.reset(pw_stream_new(connection_.core(), settings.nodeName.c_str(), props));
    if (!stream_) {
        return unexpected(std::string("cannot create the capture stream: ") + std::strerror(errno));
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PipeWireCaptureStream::onStateChanged;
        e.param_changed = &PipeWireCaptureStream::onParamChanged;
        e.process = &PipeWireCaptureStream::onProcess;
        return e;
    }();
    pw_stream_add_listener(stream_.get(), streamHook_.get(), &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = settings.rate;
    info.channels = kStreamChannels;
    for (std::uint32_t i = 0; i < kStreamChannels; ++i) {
        info.position[i] = kStreamPositions[i];
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // The process callback runs on the graph's data thread: it only fills the ring.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (const int result = pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
        result < 0) {
        return unexpected(std::string("cannot connect the capture stream: ") + spa_strerror(result));
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (nodeId_.load() == SPA_ID_INVALID && !lost_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return unexpected(std::string("the capture stream got no node"));
        }
        timespec abstime{};
        pw_thread_loop_get_time(connection_.loop(), &abstime, left.count() * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection_.loop(), &abstime);
    }
    if (lost_.load(std::memory_order_acquire)) {
        return unexpected("the capture stream failed: " + lostReason_);
    }
    return {};
}

bool PipeWireCaptureStream::waitUntilNegotiated(std::chrono::milliseconds timeout) {
    LoopLock lock(connection_.loop());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!negotiated_.load() && !lost_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        timespec abstime{};
        pw_thread_loop_get_time(connection_.loop(), &abstime, left.count() * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection_.loop(), &abstime);
    }
    return negotiated_.load();
}

void PipeWireCaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                           const char* error) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        // The server's own words when it gave any: "connection error", "removed", ...
        std::string reason = error != nullptr && *error != '\0' ? error
                             : state == PW_STREAM_STATE_ERROR   ? "the capture stream failed"
                                                                : "the audio server removed the capture node";
        self->markLost(reason);
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        self->nodeId_ = pw_stream_get_node_id(self->stream_.get());
    }
    pw_thread_loop_signal(self->connection_.loop(), false);
}

void PipeWireCaptureStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    if (id == SPA_PARAM_Format) {
        self->negotiated_ = param != nullptr;
        pw_thread_loop_signal(self->connection_.loop(), false);
    }
}

void PipeWireCaptureStream::onProcess(void* data) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    const bool taking = self->taking_.load(std::memory_order_acquire);
    const std::uint32_t channels = self->ringChannels_.load(std::memory_order_relaxed);
    std::uint64_t dropped = 0;
    // Everything queued since the last call, in order.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get())) {
        const spa_buffer* planes = buffer->buffer;
        if (taking && planes->n_datas >= kStreamChannels) {
            // The cycle is as long as its longest plane. A plane that brings less (the graph may
            // hand an input that nothing feeds an empty chunk) is silence for the rest.
            std::array<std::span<const float>, kStreamChannels> in;
            std::size_t frames = 0;
            for (std::uint32_t i = 0; i < kStreamChannels; ++i) {
                in[i] = planeOf(planes->datas[i]);
                frames = std::max(frames, in[i].size());
            }
            std::size_t made = 0;
            for (std::size_t at = 0; at < frames; at += kSilenceFrames) {
                const std::size_t piece = std::min<std::size_t>(frames - at, kSilenceFrames);
                Planes from{};
                for (std::uint32_t i = 0; i < kStreamChannels; ++i) {
                    from[i] = in[i].size() >= at + piece ? in[i].data() + at : kSilence.data();
                }
                // The ring's capacity and every write and read are whole frames, so each piece is.
                const std::size_t wrote = self->ring_->produce(piece * channels, [&](std::span<float> out,
                                                                                     std::size_t filled) {
                    fold(from, filled / channels, out.size() / channels, out.data(), channels);
                }) / channels;
                made += wrote;
                if (wrote < piece) {
                    break;  // the ring is full: the rest of the cycle is dropped
                }
            }
            dropped += frames - made;
        }
        pw_stream_queue_buffer(self->stream_.get(), buffer);
    }
    if (dropped > 0) {
        self->droppedFrames_.fetch_add(dropped, std::memory_order_relaxed);
    }
    if (taking && self->ring_->size() >= self->bufferSamples() && !self->wakePending_.exchange(true)) {
        self->wakeIOThread();
    }
}

void PipeWireCaptureStream::markLost(const std::string& reason) {
    std::call_once(lostOnce_, [&] {
        lostReason_ = reason;
        taking_.store(false);
        lost_.store(true, std::memory_order_release);
        // A stream that never got its node failed to open; open() reports that.
        if (nodeId_.load() != SPA_ID_INVALID) {
            logger()->error("Audio capture lost", {{"error", reason}});
        }
        wakeIOThread();
    });
}

void PipeWireCaptureStream::endCapture(const std::string& reason) {
    {
        std::lock_guard lock(endMutex_);
        if (endReason_) {
            return;
        }
        endReason_ = reason;
        endAt_ = std::chrono::steady_clock::now() + kOutsideEndGrace;
    }
    wakeIOThread();
}

void PipeWireCaptureStream::wakeIOThread() {
    const std::uint64_t one = 1;
    // A counter that is already set wakes the thread all the same: nothing to do on failure.
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

void PipeWireCaptureStream::runIOThread() {
    for (;;) {
        // A backlog that collected while the callback ran goes out without waiting.
        if (ring_->size() < bufferSamples() || !taking_.load()) {
            int timeout = -1;
            if (std::lock_guard lock(endMutex_); endAt_) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*endAt_ - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            pollfd wake{wakeFd_.get(), POLLIN, 0};
            while (::poll(&wake, 1, timeout) < 0 && errno == EINTR) {
            }
        }
        std::optional<std::string> endNow;
        if (std::lock_guard lock(endMutex_); endAt_ && std::chrono::steady_clock::now() >= *endAt_) {
            endNow = endReason_;
            endAt_.reset();
        }
        if (endNow) {
            markLost(*endNow);  // a loss of the stream's own came first and keeps its reason
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(wakeFd_.get(), &count, sizeof count);
        // Cleared before the ring is read: audio written from here on wakes the thread again.
        wakePending_.store(false);
        if (quit_.load()) {
            return;
        }
        const bool lost = lost_.load(std::memory_order_acquire);
        handOn(lost);
        if (lost && !ended_.load()) {
            // Nothing is written after the loss: what was captured has now all been handed on,
            // the last buffer short if need be.
            handOn(true);
            ended_.store(true);
        }
    }
}

void PipeWireCaptureStream::handOn(bool everything) {
    std::lock_guard lock(procMutex_);
    const SpscRing<float>::Readable readable = ring_->readable();
    const std::size_t buffer = bufferSamples();
    // Whole buffers only, so that the callback sees the same cut every cycle; the rest waits for
    // the audio that completes it.
    const std::size_t count = everything ? readable.size() : readable.size() - readable.size() % buffer;
    // One cycle per buffer, each in calls of its own (a buffer that wraps past the ring's end
    // takes one more).
    for (std::size_t at = 0; at < count && callback_ != nullptr; at += buffer) {
        const std::size_t end = std::min(at + buffer, count);
        const std::size_t split = readable.first.size();
        if (at < split) {
            deliver(readable.first.subspan(at, std::min(end, split) - at));
        }
        if (end > split) {
            const std::size_t from = std::max(at, split) - split;
            deliver(readable.second.subspan(from, end - split - from));
        }
    }
    ring_->consume(count);
    if (callback_ != nullptr) {
        reportDrops(false);
    }
}

void PipeWireCaptureStream::deliver(std::span<const float> samples) {
    const std::uint32_t channels = ringChannels_.load(std::memory_order_relaxed);
    const float* next = samples.data();
    std::size_t frames = samples.size() / channels;
    while (frames > 0 && callback_ != nullptr) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(frames, kFramesPerCall));
        callback_(context_, next, count, channels, sampleTime_);
        sampleTime_ += count;
        next += static_cast<std::size_t>(count) * channels;
        frames -= count;
    }
}

void PipeWireCaptureStream::reportDrops(bool final) {
    const std::uint64_t dropped = droppedFrames_.load(std::memory_order_relaxed);
    if (dropped == reportedDrops_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!overflowSince_) {
        overflowSince_ = now;
    }
    const bool caughtUp = ring_->size() < bufferSamples();
    if (!final && !caughtUp && now - *overflowSince_ < kOverflowReportInterval) {
        return;
    }
    const std::uint64_t frames = dropped - reportedDrops_;
    // The dropped stretch is not in the audio handed on: its time stamps skip it.
    sampleTime_ += static_cast<double>(frames);
    const double seconds = std::round(static_cast<double>(frames) * 1000.0 / settings_.rate) / 1000.0;
    logger()->error("Captured audio dropped: the capture buffer overflowed",
                    {{"dropped_frames", std::to_string(frames)},
                     {"dropped_seconds", formatDouble(seconds)},
                     {"buffer_seconds", formatDouble(static_cast<double>(ring_->capacity()) /
                                                     ringChannels_.load() / settings_.rate)},
                     {"reason",
                      "the audio was not taken out for longer than the buffer holds (is the host "
                      "reading standard output?)"}});
    reportedDrops_ = dropped;
    overflowSince_.reset();
}

void PipeWireCaptureStream::start(CaptureCallback callback, void* context) {
    std::lock_guard lock(procMutex_);
    // Audio from before the start is not this callback's.
    ring_->consume(ring_->readable().size());
    context_ = context;
    callback_ = callback;
    taking_.store(!lost_.load());
}

void PipeWireCaptureStream::setBufferFrames(std::uint32_t frames) {
    std::lock_guard lock(procMutex_);
    // Half the ring at most, so that a full buffer always fits beside the one being handed on.
    const std::size_t largest = ring_ ? ring_->capacity() / ringChannels_.load() / 2 : frames;
    bufferFrames_.store(
        static_cast<std::uint32_t>(std::clamp<std::size_t>(frames, 1, std::max<std::size_t>(largest, 1))));
}

std::uint32_t PipeWireCaptureStream::bufferFrames() const {
    return bufferFrames_.load();
}

std::size_t PipeWireCaptureStream::bufferSamples() const {
    return static_cast<std::size_t>(bufferFrames_.load(std::memory_order_relaxed)) *
           ringChannels_.load(std::memory_order_relaxed);
}

void PipeWireCaptureStream::stop() {
    const bool fromProc = ioThread_.get_id() == std::this_thread::get_id();
    std::unique_lock lock(procMutex_, std::defer_lock);
    if (!fromProc) {
        lock.lock();  // a callback that stops its capture already holds it
    }
    taking_.store(false);
    if (callback_ != nullptr) {
        reportDrops(true);
    }
    callback_ = nullptr;
    context_ = nullptr;
}

}  // namespace tavrin::pipewire
