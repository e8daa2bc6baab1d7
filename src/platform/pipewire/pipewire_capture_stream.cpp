#include "platform/pipewire/pipewire_capture_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <ctime>

namespace tavrin::pipewire {

namespace {

// Frames mixed down per call of the I/O procedure; larger buffers go out in several calls.
constexpr std::uint32_t kMixdownFrames = 8192;
constexpr std::uint32_t kStreamChannels = 2;

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

PipeWireCaptureStream::PipeWireCaptureStream() : mixdown_(kMixdownFrames) {}

PipeWireCaptureStream::~PipeWireCaptureStream() {
    if (connection_.loop() != nullptr) {
        LoopLock lock(connection_.loop());
        streamHook_.remove();
        stream_.reset();
    }
    connection_.close();
}

Expected<void, std::string> PipeWireCaptureStream::open(const Settings& settings,
                                                        std::chrono::milliseconds timeout) {
    settings_ = settings;
    if (auto opened = connection_.open("tavrin-io", timeout); !opened) {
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
        return unexpected(std::string("cannot create the capture stream"));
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
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = settings.rate;
    info.channels = kStreamChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        return unexpected(std::string("cannot connect the capture stream"));
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (nodeId_.load() == SPA_ID_INVALID && !failed_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return unexpected(std::string("the capture stream got no node"));
        }
        timespec abstime{};
        pw_thread_loop_get_time(connection_.loop(), &abstime, left.count() * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(connection_.loop(), &abstime);
    }
    if (failed_.load()) {
        return unexpected(std::string("the capture stream failed"));
    }
    return {};
}

void PipeWireCaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        self->failed_ = true;
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        self->nodeId_ = pw_stream_get_node_id(self->stream_.get());
    }
    pw_thread_loop_signal(self->connection_.loop(), false);
}

void PipeWireCaptureStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    if (id == SPA_PARAM_Format) {
        self->negotiated_ = param != nullptr;
    }
}

void PipeWireCaptureStream::onProcess(void* data) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    // Everything queued since the last call: after a stall the backlog goes out in order.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get())) {
        spa_buffer* spaBuffer = buffer->buffer;
        if (self->proc_ != nullptr && spaBuffer->n_datas > 0 && spaBuffer->datas[0].data != nullptr &&
            spaBuffer->datas[0].chunk != nullptr) {
            const spa_data& block = spaBuffer->datas[0];
            const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
            const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
            const std::uint32_t frames = size / (sizeof(float) * kStreamChannels);
            if (frames > 0) {
                self->deliver(
                    reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(block.data) + offset),
                    frames);
            }
        }
        pw_stream_queue_buffer(self->stream_.get(), buffer);
    }
}

void PipeWireCaptureStream::deliver(const float* interleaved, std::uint32_t frames) {
    while (frames > 0 && proc_ != nullptr) {
        hal::AudioBufferList list{};
        list.mNumberBuffers = 1;
        std::uint32_t count = frames;
        if (settings_.channels == 1) {
            // A mixdown, not a sum: the same full-scale tone on both sides stays full scale.
            count = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(mixdown_.size()));
            for (std::uint32_t i = 0; i < count; ++i) {
                mixdown_[i] = 0.5f * (interleaved[2 * i] + interleaved[2 * i + 1]);
            }
            list.mBuffers[0] = {1, count * static_cast<std::uint32_t>(sizeof(float)), mixdown_.data()};
        } else {
            list.mBuffers[0] = {kStreamChannels,
                                count * kStreamChannels * static_cast<std::uint32_t>(sizeof(float)),
                                const_cast<float*>(interleaved)};
        }
        const hal::AudioTimeStamp now{sampleTime_, monotonicNanoseconds(), 1.0, 3};
        proc_(device_, &now, &list, &now, nullptr, &now, clientData_);
        sampleTime_ += count;
        interleaved += static_cast<std::size_t>(count) * kStreamChannels;
        frames -= count;
    }
}

void PipeWireCaptureStream::start(hal::AudioObjectID device, hal::AudioDeviceIOProc proc, void* clientData) {
    LoopLock lock(connection_.loop());
    device_ = device;
    clientData_ = clientData;
    proc_ = proc;
}

void PipeWireCaptureStream::setOutputChannels(std::uint32_t channels) {
    LoopLock lock(connection_.loop());
    settings_.channels = channels == 1 ? 1 : kStreamChannels;
}

void PipeWireCaptureStream::stop() {
    LoopLock lock(connection_.loop());
    proc_ = nullptr;
    clientData_ = nullptr;
}

}  // namespace tavrin::pipewire
