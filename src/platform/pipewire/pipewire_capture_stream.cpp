#include "platform/pipewire/pipewire_capture_stream.h"

#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrin::pipewire {

namespace {

// Not "Stream/Input/Audio": no session manager takes the node on (see open()).
constexpr const char* kCaptureMediaClass = "Tavrin/Capture";

// The stream takes one plane per position of 7.1 (the positions every common layout is made of),
// so that each channel of a stream it is linked to arrives apart, whatever the layout; the data
// thread folds them into left and right as the graph's own channel mixer would, then mixes down or
// interleaves into the ring as it copies.
//
// A capture that takes a microphone has two planes more that the microphone's ports are linked
// into (a mono one into both): its channel is their mean, exactly the microphone's samples for a
// mono one. Being inputs of the same node, they come in the same buffers as the system audio, so
// frame N of both was captured in the same graph cycle, under the one driver that the links put
// every node of the capture under. Their positions are the top front ones (TFL TFR), which no
// playback port is linked into (see LinkPolicy): the graph's converter drops AUX positions of a
// stream's ports (PipeWire 0.3.65 delivers silence for them).
//
// A capture that removes the microphone's echo has one plane more, the reference: every monitor
// port of the default output is linked into it (the graph sums them) and the data thread divides
// by their number, so that the reference is the mean of what the speakers play. Its position (TRL)
// is another that no playback port is linked into.
constexpr std::uint32_t kSystemPlanes = 8;
constexpr std::uint32_t kMicrophonePlanes = kSystemPlanes + 2;
constexpr std::uint32_t kMaxPlanes = kMicrophonePlanes + 1;
constexpr std::array<spa_audio_channel, kMaxPlanes> kStreamPositions = {
    SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
    SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,  SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR,
    SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFR, SPA_AUDIO_CHANNEL_TRL};
constexpr const char* kSystemPortConfig =
    "{ mode = dsp monitor = false control = false position = [ FL FR FC LFE RL RR SL SR ] }";
constexpr const char* kMicrophonePortConfig =
    "{ mode = dsp monitor = false control = false position = [ FL FR FC LFE RL RR SL SR TFL TFR ] }";
constexpr const char* kEchoCancelPortConfig =
    "{ mode = dsp monitor = false control = false position = [ FL FR FC LFE RL RR SL SR TFL TFR TRL ] }";
enum Plane { kFL, kFR, kFC, kLFE, kRL, kRR, kSL, kSR, kMic0, kMic1, kReference };
// The downmix of surround into stereo that the graph's channel mixer applies by default: the
// centre and the surround channels at -3 dB onto their side (the centre onto both), LFE at -6 dB
// onto both. Planes that nothing feeds are silence and add exactly nothing.
constexpr float kCentreLevel = 0.70710678f;
constexpr float kSurroundLevel = 0.70710678f;
constexpr float kLfeLevel = 0.5f;
// Silence for a plane that brings less than the cycle's others, in pieces of this many frames.
constexpr std::size_t kSilenceFrames = PipeWireCaptureStream::kLargestPiece;
constexpr std::array<float, kSilenceFrames> kSilence{};
// How long an end asked for from outside waits for the stream's own loss, which says more.
constexpr std::chrono::milliseconds kOutsideEndGrace{250};
// The longest the graph's word on the microphone's links may come after the cycle where they
// stopped or started carrying, in seconds (see MicrophoneGapFinder).
constexpr std::uint32_t kMicrophoneWordLate = 1;

// Where the microphone's channel of `frames` frames has sound: from its first sample that is not
// zero to just after its last. The channel is the mean of the two planes, as fold() makes it.
MicrophoneGapFinder::Cycle microphoneSound(std::span<const float> first, std::span<const float> second,
                                           std::size_t frames) {
    const auto at = [&](std::size_t i) {
        return 0.5f * ((i < first.size() ? first[i] : 0.0f) + (i < second.size() ? second[i] : 0.0f));
    };
    MicrophoneGapFinder::Cycle cycle{frames, 0, 0};
    std::size_t from = 0;
    while (from < frames && at(from) == 0.0f) {
        ++from;
    }
    if (from == frames) {
        return cycle;
    }
    std::size_t to = frames;
    while (at(to - 1) == 0.0f) {
        --to;
    }
    cycle.soundFrom = from;
    cycle.soundTo = to;
    return cycle;
}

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

using Planes = std::array<const float*, kMaxPlanes>;

// Folds `count` frames of the planes, from frame `first`, into `out`: left and right interleaved
// (channels 2), or their mixdown, (left + right) / 2, so that the same full-scale tone on both
// sides stays full scale (channels 1); with `microphone`, each frame ends with the mean of the
// microphone's two planes. Four frames at a time (the default -O2 build does not vectorize a loop
// of unknown length), the rest one by one; the result is the same either way.
void fold(const Planes& planes, std::size_t first, std::size_t count, float* out, std::uint32_t channels,
          bool microphone) {
    using Four = float __attribute__((vector_size(16)));
    auto load = [&](Plane plane, std::size_t i) {
        Four v;
        std::memcpy(&v, planes[plane] + first + i, sizeof v);
        return v;
    };
    const std::uint32_t stride = channels + (microphone ? 1 : 0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Four both = kCentreLevel * load(kFC, i) + kLfeLevel * load(kLFE, i);
        const Four left = load(kFL, i) + both + kSurroundLevel * (load(kRL, i) + load(kSL, i));
        const Four right = load(kFR, i) + both + kSurroundLevel * (load(kRR, i) + load(kSR, i));
        const Four mixed = 0.5f * (left + right);
        if (channels == 1 && !microphone) {
            std::memcpy(out + i, &mixed, sizeof mixed);
            continue;
        }
        const Four mic = microphone ? 0.5f * (load(kMic0, i) + load(kMic1, i)) : Four{};
        for (int k = 0; k < 4; ++k) {
            float* frame = out + stride * (i + k);
            if (channels == 1) {
                frame[0] = mixed[k];
            } else {
                frame[0] = left[k];
                frame[1] = right[k];
            }
            if (microphone) {
                frame[channels] = mic[k];
            }
        }
    }
    for (; i < count; ++i) {
        const std::size_t at = first + i;
        const float both = kCentreLevel * planes[kFC][at] + kLfeLevel * planes[kLFE][at];
        const float left = planes[kFL][at] + both + kSurroundLevel * (planes[kRL][at] + planes[kSL][at]);
        const float right = planes[kFR][at] + both + kSurroundLevel * (planes[kRR][at] + planes[kSR][at]);
        float* frame = out + stride * i;
        if (channels == 1) {
            frame[0] = 0.5f * (left + right);
        } else {
            frame[0] = left;
            frame[1] = right;
        }
        if (microphone) {
            frame[channels] = 0.5f * (planes[kMic0][at] + planes[kMic1][at]);
        }
    }
}

}  // namespace

PipeWireCaptureStream::PipeWireCaptureStream() = default;

PipeWireCaptureStream::~PipeWireCaptureStream() {
    if (connection_ != nullptr) {
        LoopLock lock(connection_->loop());
        // Our own disconnect is no loss. The hook goes only once the data thread has left the
        // process callback for good (the disconnect returns then): removed before, it could be
        // called through with no stream while a cycle runs.
        closing_ = true;
        if (stream_) {
            libpipewire().pw_stream_disconnect(stream_.get());
        }
        streamHook_.remove();
        stream_.reset();
    }
}

Expected<void, std::string> PipeWireCaptureStream::open(PipeWireConnection& connection,
                                                        const Settings& settings,
                                                        std::chrono::milliseconds timeout,
                                                        std::unique_ptr<EchoCanceller> echoCanceller) {
    microphone_ = settings.microphone || echoCanceller;
    const std::uint32_t channels = settings.channels + (microphone_ ? 1 : 0);
    planes_ = echoCanceller ? kMaxPlanes : microphone_ ? kMicrophonePlanes : kSystemPlanes;
    if (echoCanceller) {
        echo_.emplace(std::move(echoCanceller), channels, kLargestPiece);
        echoFrames_.assign(kLargestPiece * channels, 0.0f);
        reference_.assign(kLargestPiece, 0.0f);
    }
    if (auto opened = delivery_.open(settings.rate, channels, microphone_); !opened) {
        return opened;
    }
    microphoneGaps_ = MicrophoneGapFinder(settings.rate * kMicrophoneWordLate);
    connection_ = &connection;
    LoopLock lock(connection_->loop());
    // The node is a plain recording stream that nothing links on its own: the graph mirror links
    // the chosen applications into it. It runs even while nothing is linked, so the host gets
    // silence rather than nothing when no application plays.
    //
    // It lays out its own ports (one per position, as the graph's DSP format has them) and its
    // media class is none that a session manager takes on. A session manager configures every
    // stream node it finds, and one that starts while the capture runs (a restarted WirePlumber)
    // would set the format of the running node again: the node refuses, its ports are laid out
    // anew under the capture's links, and the capture gets no more audio.
    pw_properties* props = libpipewire().pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS, kCaptureMediaClass,
        "adapter.auto-port-config",
        echo_         ? kEchoCancelPortConfig
        : microphone_ ? kMicrophonePortConfig
                      : kSystemPortConfig,
        PW_KEY_NODE_NAME, settings.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, settings.description.c_str(),
        PW_KEY_MEDIA_NAME, settings.description.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
        PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_APP_NAME, "tavrin",
        "stream.dont-remix", "true", nullptr);
    stream_.reset(libpipewire().pw_stream_new(connection_->core(), settings.nodeName.c_str(), props));
    if (!stream_) {
        return unexpected(std::string("cannot create the capture stream: ") + std::strerror(errno));
    }
    static const pw_stream_events events = {
        .version = PW_VERSION_STREAM_EVENTS,
        .state_changed = &PipeWireCaptureStream::onStateChanged,
        .io_changed = &PipeWireCaptureStream::onIoChanged,
        .param_changed = &PipeWireCaptureStream::onParamChanged,
        .process = &PipeWireCaptureStream::onProcess,
    };
    libpipewire().pw_stream_add_listener(stream_.get(), streamHook_.get(), &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = settings.rate;
    info.channels = planes_;
    for (std::uint32_t i = 0; i < planes_; ++i) {
        info.position[i] = kStreamPositions[i];
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // The process callback runs on the graph's data thread: it only fills the ring.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (const int result =
            libpipewire().pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
        result < 0) {
        return unexpected(std::string("cannot connect the capture stream: ") + spa_strerror(result));
    }

    if (!connection_->waitUntil([this] { return nodeId_.load() != SPA_ID_INVALID || delivery_.ending(); },
                                timeout)) {
        return unexpected(std::string("the capture stream got no node"));
    }
    if (delivery_.ending()) {
        return unexpected("the capture stream failed: " + delivery_.endReason());
    }
    return {};
}

bool PipeWireCaptureStream::waitUntilNegotiated(std::chrono::milliseconds timeout) {
    LoopLock lock(connection_->loop());
    connection_->waitUntil([this] { return negotiated_.load() || delivery_.ending(); }, timeout);
    return negotiated_.load();
}

void PipeWireCaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                           const char* error) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    if (self->closing_) {
        return;
    }
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        // The server's own words when it gave any: "connection error", "removed", ...
        std::string reason = error != nullptr && *error != '\0' ? error
                             : state == PW_STREAM_STATE_ERROR   ? "the capture stream failed"
                                                                : "the audio server removed the capture node";
        // A stream that never got its node failed to open; open() reports that.
        self->delivery_.end(reason, self->nodeId_.load() != SPA_ID_INVALID);
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        self->nodeId_ = libpipewire().pw_stream_get_node_id(self->stream_.get());
    }
    libpipewire().pw_thread_loop_signal(self->connection_->loop(), false);
}

void PipeWireCaptureStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    // Once settled, the capture lives until the stream ends. The format is cleared on the way to
    // an end (the node destroyed), and may be while it is set again: taken as the end, it
    // would end a capture that goes on, or report a lost node as dead before saying why.
    if (id == SPA_PARAM_Format && param != nullptr) {
        self->negotiated_ = true;
        libpipewire().pw_thread_loop_signal(self->connection_->loop(), false);
    }
}

void PipeWireCaptureStream::onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    if (id == SPA_IO_Position) {
        self->position_.store(area != nullptr && size >= sizeof(spa_io_position)
                                  ? static_cast<const spa_io_position*>(area)
                                  : nullptr);
    }
}

void PipeWireCaptureStream::onProcess(void* data) {
    auto* self = static_cast<PipeWireCaptureStream*>(data);
    CaptureDelivery& delivery = self->delivery_;
    const bool taking = delivery.taking();
    const bool microphone = self->microphone_;
    const std::uint32_t planeCount = self->planes_;
    const std::uint32_t channels = delivery.channels() - (microphone ? 1 : 0);
    const std::uint32_t stride = delivery.channels();
    if (const spa_io_position* position = self->position_.load(); taking && position != nullptr) {
        const spa_io_clock& clock = position->clock;
        const double missed = self->missedCycles_.cycle(
            {clock.id, clock.position, clock.duration, clock.rate.num, clock.rate.denom});
        if (missed > 0) {
            delivery.missed(static_cast<std::uint64_t>(std::llround(missed * delivery.rate())));
        }
    } else {
        self->missedCycles_.reset();
    }
    const bool findingGaps = taking && microphone;
    if (self->findingGaps_ && !findingGaps) {
        self->microphoneGaps_.reset();  // the next start counts afresh
    }
    self->findingGaps_ = findingGaps;
    const bool microphoneCarrying = self->microphoneCarrying_.load(std::memory_order_relaxed);
    std::uint64_t dropped = 0;
    // Everything queued since the last call, in order.
    while (pw_buffer* buffer = libpipewire().pw_stream_dequeue_buffer(self->stream_.get())) {
        const spa_buffer* planes = buffer->buffer;
        if (taking && planes->n_datas >= planeCount) {
            // The cycle is as long as its longest plane. A plane that brings less (the graph may
            // hand an input that nothing feeds an empty chunk) is silence for the rest.
            std::array<std::span<const float>, kMaxPlanes> in;
            std::size_t frames = 0;
            for (std::uint32_t i = 0; i < planeCount; ++i) {
                in[i] = planeOf(planes->datas[i]);
                frames = std::max(frames, in[i].size());
            }
            if (findingGaps) {
                if (const auto gap = self->microphoneGaps_.cycle(
                        microphoneSound(in[kMic0], in[kMic1], frames), microphoneCarrying)) {
                    delivery.microphoneGap(*gap);
                }
                delivery.microphoneGapUnderWay(self->microphoneGaps_.open());
            }
            std::size_t made = 0;
            for (std::size_t at = 0; at < frames;) {
                // A piece ends where a plane ends, so that the plane's last frames are kept.
                std::size_t piece = std::min<std::size_t>(frames - at, kSilenceFrames);
                for (std::uint32_t i = 0; i < planeCount; ++i) {
                    if (in[i].size() > at) {
                        piece = std::min(piece, in[i].size() - at);
                    }
                }
                Planes from{};
                for (std::uint32_t i = 0; i < kMaxPlanes; ++i) {
                    from[i] =
                        i < planeCount && in[i].size() >= at + piece ? in[i].data() + at : kSilence.data();
                }
                std::size_t wrote = 0;
                if (self->echo_) {
                    // The whole piece goes through the canceller, kept or not, so that its
                    // microphone and reference stay continuous and the tracks in step.
                    float* const folded = self->echoFrames_.data();
                    fold(from, 0, piece, folded, channels, true);
                    const float gain = self->referenceGain_.load(std::memory_order_relaxed);
                    for (std::size_t i = 0; i < piece; ++i) {
                        self->reference_[i] = gain * from[kReference][i];
                    }
                    self->echo_->run({folded, piece * stride}, {self->reference_.data(), piece});
                    wrote = delivery.produce(piece, [&](std::span<float> out, std::size_t filledFrames) {
                        std::memcpy(out.data(), folded + filledFrames * stride, out.size() * sizeof(float));
                    });
                } else {
                    wrote = delivery.produce(piece, [&](std::span<float> out, std::size_t filledFrames) {
                        fold(from, filledFrames, out.size() / stride, out.data(), channels, microphone);
                    });
                }
                made += wrote;
                if (wrote < piece) {
                    break;  // the ring is full: the rest of the cycle is dropped
                }
                at += piece;
            }
            dropped += frames - made;
        }
        libpipewire().pw_stream_queue_buffer(self->stream_.get(), buffer);
    }
    if (dropped > 0) {
        delivery.dropped(dropped);
    }
    delivery.produced();
}

std::optional<MicrophoneInfo> PipeWireCaptureStream::microphone() const {
    std::optional<MicrophoneInfo> info = microphoneOf_ ? microphoneOf_() : std::nullopt;
    if (info && echo_) {
        info->echoCanceller = std::string(echo_->name());
    }
    return info;
}

void PipeWireCaptureStream::setReference(std::uint32_t monitorPorts, bool outputChanged) {
    referenceGain_.store(monitorPorts > 0 ? 1.0f / static_cast<float>(monitorPorts) : 0.0f,
                         std::memory_order_relaxed);
    if (outputChanged && echo_) {
        echo_->reset();
    }
}

void PipeWireCaptureStream::endCapture(const std::string& reason) {
    delivery_.endAfter(reason, kOutsideEndGrace);
}

}  // namespace tavrin::pipewire
