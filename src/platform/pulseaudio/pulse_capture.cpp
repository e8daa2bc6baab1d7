#include "platform/pulseaudio/pulse_capture.h"

#include <pulse/rtclock.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "output/tavrin_logger.h"
#include "platform/pulseaudio/pulse_timeouts.h"

namespace tavrin::pulseaudio {

namespace {

// One mixer run mixes at most this long (a loop held up longer skips the rest as silence would).
constexpr std::chrono::milliseconds kLongestMix{500};

std::size_t framesIn(std::chrono::milliseconds duration, std::uint32_t rate) {
    return static_cast<std::size_t>(duration.count()) * rate / 1000;
}

}  // namespace

PulseCapture::PulseCapture(PulseServer& server) : server_(server) {}

PulseCapture::~PulseCapture() {
    MainloopLock lock(server_.loop());
    server_.removeListener(this);
    if (timer_ != nullptr) {
        pa_mainloop_api* api = libpulse().pa_threaded_mainloop_get_api(server_.loop());
        api->time_free(timer_);
        timer_ = nullptr;
    }
    taps_.clear();
    pace_.reset();
    release();
}

Expected<void, std::string> PulseCapture::open(const Settings& settings) {
    settings_ = settings;
    try {
        mixBuffer_.resize(framesIn(kLongestMix, settings.rate) * 2);
    } catch (const std::bad_alloc&) {
        return unexpected(std::string("no memory for the capture buffer"));
    }
    jitterFrames_ = framesIn(kTimeouts.jitter, settings.rate);
    backlogFrames_ = framesIn(kTimeouts.maxBacklog, settings.rate);
    if (auto opened = delivery_.open(settings.rate, settings.channels); !opened) {
        return opened;
    }

    MainloopLock lock(server_.loop());
    if (!server_.isConnected()) {
        return unexpected("the PulseAudio server is gone: " + server_.lostReason());
    }
    if (settings.selection.mute) {
        // The sink's name is unique per run, so that a run that died leaves nothing a later one
        // could take for its own.
        muteSinkName_ = "tavrin-mute." + std::to_string(::getpid()) + "." + settings.uid.substr(0, 8);
        // The description goes into the module's arguments inside two levels of quotes: quotes
        // and backslashes of its own are left out. Float samples, which the capture takes: a
        // sink of the server's default 16 bits would round what the muted streams play.
        std::string description =
            (settings.name.empty() ? std::string("tavrin") : settings.name) + " (muted)";
        std::erase_if(description, [](char c) { return c == '"' || c == '\'' || c == '\\'; });
        const std::string arguments =
            "sink_name=" + muteSinkName_ + " rate=" + std::to_string(settings.rate) +
            " channels=2 format=float32le sink_properties='device.description=\"" + description + "\"'";
        guard_ = std::make_unique<PulseMuteGuard>();
        if (auto started = guard_->start(); !started) {
            return unexpected(started.error());
        }
        pa_operation* loading = libpulse().pa_context_load_module(
            server_.context(), "module-null-sink", arguments.c_str(),
            [](pa_context*, std::uint32_t index, void* me) {
                static_cast<PulseCapture*>(me)->muteModule_ = index;
            },
            this);
        if (!server_.wait(loading, kTimeouts.release) || muteModule_ == PA_INVALID_INDEX) {
            return unexpected(
                "cannot create the mute sink: " +
                std::string(libpulse().pa_strerror(libpulse().pa_context_errno(server_.context()))));
        }
        told(guard_->sink(muteModule_, muteSinkName_));
        if (!server_.waitUntil([this] { return server_.sinkNamed(muteSinkName_) != PA_INVALID_INDEX; },
                               kTimeouts.release)) {
            return unexpected(std::string("the mute sink did not appear"));
        }
        paceMuteSink(server_.sinkNamed(muteSinkName_));
    }
    server_.addListener(this);
    reconcile();
    startedAtUsec_ = libpulse().pa_rtclock_now();
    timer_ = libpulse().pa_context_rttime_new(
        server_.context(), startedAtUsec_ + kTimeouts.mixInterval.count() * PA_USEC_PER_MSEC,
        &PulseCapture::onTimer, this);
    if (timer_ == nullptr) {
        return unexpected(std::string("cannot start the capture's mixer"));
    }
    opened_ = true;
    return {};
}

bool PulseCapture::selects(const PulseSinkInput& input) const {
    const pid_t pid = server_.ownerOf(input);
    if (pid == ::getpid()) {
        return false;  // our own streams are never taken
    }
    std::optional<std::string> application;
    if (!settings_.selection.applications.empty()) {
        if (pid > 0 && settings_.applicationOf) {
            application = settings_.applicationOf(pid);
        }
        if (!application) {
            const auto client = server_.clients().find(input.client);
            application = client != server_.clients().end() && client->second.applicationId
                              ? client->second.applicationId
                              : input.applicationId;
        }
    }
    return tavrin::selects(settings_.selection, pid > 0 ? std::optional(pid) : std::nullopt, application);
}

void PulseCapture::reconcile() {
    dirty_ = false;
    if (!server_.isConnected() || delivery_.ending()) {
        return;
    }
    const std::uint32_t muteSink =
        muteSinkName_.empty() ? PA_INVALID_INDEX : server_.sinkNamed(muteSinkName_);
    std::set<std::uint32_t> wanted;
    for (const auto& [index, input] : server_.sinkInputs()) {
        if (!selects(input)) {
            continue;
        }
        wanted.insert(index);
        if (muteSink != PA_INVALID_INDEX && !released_.contains(index)) {
            if (moving_.contains(index)) {
                if (input.sink == muteSink) {
                    moving_.erase(index);
                } else {
                    continue;  // recorded once it is there
                }
            } else if (moved_.contains(index)) {
                if (input.sink != muteSink) {
                    // The user moved it during the capture: it is theirs now, and stays there.
                    moved_.erase(index);
                    released_.insert(index);
                    told(guard_->returned(index));
                }
            } else if (input.sink != muteSink && input.sink != PA_INVALID_INDEX) {
                moveToMuteSink(index, muteSink);
                continue;
            }
        }
        auto tap = taps_.find(index);
        if (tap != taps_.end() && (tap->second->failed || tap->second->sink != input.sink)) {
            taps_.erase(tap);
            tap = taps_.end();
        }
        const auto sink = server_.sinks().find(input.sink);
        if (tap == taps_.end() && sink != server_.sinks().end() && !sink->second.monitorSource.empty()) {
            if (auto made = makeTap(index, input.sink, sink->second.monitorSource)) {
                taps_.emplace(index, std::move(made));
            }
        }
    }
    std::erase_if(taps_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::erase_if(moved_, [&](const auto& entry) { return !server_.sinkInputs().contains(entry.first); });
    std::erase_if(moving_, [&](std::uint32_t index) { return !server_.sinkInputs().contains(index); });
}

std::unique_ptr<PulseCapture::Tap> PulseCapture::makeTap(std::uint32_t input, std::uint32_t sink,
                                                         const std::string& source) {
    auto tap = std::make_unique<Tap>();
    tap->owner = this;
    tap->input = input;
    tap->sink = sink;
    tap->frames.resize((backlogFrames_ + jitterFrames_ + framesIn(kLongestMix, settings_.rate)) * 2);
    const std::string name = settings_.name.empty() ? std::string("tavrin") : settings_.name;
    tap->stream = newRecording(name);
    if (!tap->stream) {
        logger()->error("Cannot record a playback stream",
                        {{"error", libpulse().pa_strerror(libpulse().pa_context_errno(server_.context()))}});
        return nullptr;
    }
    libpulse().pa_stream_set_monitor_stream(tap->stream.get(), input);
    libpulse().pa_stream_set_read_callback(tap->stream.get(), &PulseCapture::onTapRead, tap.get());
    libpulse().pa_stream_set_state_callback(tap->stream.get(), &PulseCapture::onTapState, tap.get());
    const pa_buffer_attr attributes = mixIntervalFragments();
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (libpulse().pa_stream_connect_record(tap->stream.get(), source.c_str(), &attributes, flags) < 0) {
        logger()->error("Cannot record a playback stream",
                        {{"error", libpulse().pa_strerror(libpulse().pa_context_errno(server_.context()))}});
        return nullptr;
    }
    return tap;
}

pa_sample_spec PulseCapture::sampleFormat() const {
    return {PA_SAMPLE_FLOAT32NE, settings_.rate, 2};
}

StreamPtr PulseCapture::newRecording(const std::string& name) {
    const pa_sample_spec format = sampleFormat();
    pa_channel_map map;
    libpulse().pa_channel_map_init_stereo(&map);
    return StreamPtr(libpulse().pa_stream_new(server_.context(), name.c_str(), &format, &map));
}

pa_buffer_attr PulseCapture::mixIntervalFragments() const {
    // The server's defaults but for the fragment: one mixer run's worth, so audio arrives in time.
    const pa_sample_spec format = sampleFormat();
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(
        static_cast<pa_usec_t>(kTimeouts.mixInterval.count()) * PA_USEC_PER_MSEC, &format));
    return attributes;
}

void PulseCapture::paceMuteSink(std::uint32_t muteSink) {
    pace_ = newRecording("tavrin mute sink pace");
    if (!pace_) {
        return;  // muted streams are captured all the same, a moment later
    }
    libpulse().pa_stream_set_read_callback(
        pace_.get(),
        [](pa_stream* stream, std::size_t, void*) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            while (libpulse().pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
                libpulse().pa_stream_drop(stream);
            }
        },
        nullptr);
    libpulse().pa_stream_set_state_callback(
        pace_.get(), [](pa_stream*, void* server) { static_cast<PulseServer*>(server)->signal(); }, &server_);
    const pa_buffer_attr attributes = mixIntervalFragments();
    const std::string monitor = server_.sinks().at(muteSink).monitorSource;
    if (libpulse().pa_stream_connect_record(pace_.get(), monitor.c_str(), &attributes,
                                            PA_STREAM_ADJUST_LATENCY) < 0) {
        pace_.reset();
        return;
    }
    server_.waitUntil([this] { return libpulse().pa_stream_get_state(pace_.get()) != PA_STREAM_CREATING; },
                      kTimeouts.release);
    // Nothing plays on the sink yet: a suspend and resume only restart its clock at the new pace.
    server_.wait(
        libpulse().pa_context_suspend_sink_by_index(server_.context(), muteSink, 1, nullptr, nullptr),
        kTimeouts.release);
    server_.wait(
        libpulse().pa_context_suspend_sink_by_index(server_.context(), muteSink, 0, nullptr, nullptr),
        kTimeouts.release);
}

void PulseCapture::moveToMuteSink(std::uint32_t input, std::uint32_t muteSink) {
    moved_[input] = server_.sinkInputs().at(input).sink;
    moving_.insert(input);
    told(guard_->moved(input, moved_[input]));
    struct Move {
        PulseCapture* capture;
        std::uint32_t input;
    };
    auto move = std::make_unique<Move>(Move{this, input});
    pa_operation* operation = libpulse().pa_context_move_sink_input_by_index(
        server_.context(), input, muteSink,
        [](pa_context*, int success, void* data) {
            std::unique_ptr<Move> done(static_cast<Move*>(data));
            if (success == 0) {
                // It could not be moved (it went, or refuses to move): captured where it plays.
                done->capture->moving_.erase(done->input);
                done->capture->moved_.erase(done->input);
                done->capture->released_.insert(done->input);
                done->capture->told(done->capture->guard_->returned(done->input));
                done->capture->dirty_ = true;
            }
        },
        move.get());
    if (operation != nullptr) {
        move.release();  // the callback owns it now
        libpulse().pa_operation_unref(operation);
    } else {
        moving_.erase(input);
        moved_.erase(input);
        released_.insert(input);
    }
}

void PulseCapture::release() {
    if (!server_.isConnected()) {
        if (guard_) {
            told(guard_->done());  // the server went, and our sink and moves with it
        }
        return;
    }
    const std::uint32_t muteSink =
        muteSinkName_.empty() ? PA_INVALID_INDEX : server_.sinkNamed(muteSinkName_);
    std::vector<pa_operation*> operations;
    for (const auto& [index, from] : moved_) {
        const auto input = server_.sinkInputs().find(index);
        if (input == server_.sinkInputs().end() || input->second.sink != muteSink) {
            continue;
        }
        // Back where it was; to the default sink when that sink went meanwhile.
        const std::uint32_t to = server_.sinks().contains(from) ? from : server_.defaultSink();
        if (to != PA_INVALID_INDEX) {
            operations.push_back(libpulse().pa_context_move_sink_input_by_index(server_.context(), index, to,
                                                                                nullptr, nullptr));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kTimeouts.release;
    for (pa_operation* operation : operations) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        server_.wait(operation, std::max(left, std::chrono::milliseconds(1)));
    }
    moved_.clear();
    if (muteModule_ != PA_INVALID_INDEX) {
        server_.wait(libpulse().pa_context_unload_module(server_.context(), muteModule_, nullptr, nullptr),
                     kTimeouts.release);
        muteModule_ = PA_INVALID_INDEX;
    }
    if (guard_) {
        told(guard_->done());
    }
}

void PulseCapture::told(const Expected<void, std::string>& result) {
    if (result || guardReported_) {
        return;
    }
    guardReported_ = true;
    logger()->error(
        "The mute guard is not running; if tavrin is killed, the muted streams stay on its mute sink",
        {{"reason", result.error()}});
}

void PulseCapture::onTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    if (self->delivery_.ending()) {
        return;  // no more runs: the capture has ended
    }
    if (self->dirty_) {
        self->reconcile();
    }
    self->mix();
    libpulse().pa_context_rttime_restart(
        self->server_.context(), event,
        libpulse().pa_rtclock_now() + kTimeouts.mixInterval.count() * PA_USEC_PER_MSEC);
}

void PulseCapture::onTapRead(pa_stream* stream, std::size_t, void* data) {
    auto* tap = static_cast<Tap*>(data);
    const std::size_t capacity = tap->frames.size() / 2;
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (libpulse().pa_stream_readable_size(stream) > 0 &&
           libpulse().pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
        if (bytes != nullptr) {
            const auto* in = static_cast<const float*>(bytes);
            std::size_t frames = size / (2 * sizeof(float));
            if (frames > capacity) {  // only the newest fit
                in += (frames - capacity) * 2;
                frames = capacity;
            }
            if (tap->count + frames > capacity) {  // the oldest make room
                const std::size_t drop = tap->count + frames - capacity;
                tap->head = (tap->head + drop) % capacity;
                tap->count -= drop;
            }
            for (std::size_t i = 0; i < frames; ++i) {
                const std::size_t at = (tap->head + tap->count + i) % capacity;
                tap->frames[2 * at] = in[2 * i];
                tap->frames[2 * at + 1] = in[2 * i + 1];
            }
            tap->count += frames;
        }
        libpulse().pa_stream_drop(stream);
    }
}

void PulseCapture::onTapState(pa_stream* stream, void* data) {
    auto* tap = static_cast<Tap*>(data);
    const pa_stream_state_t state = libpulse().pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // Its sink input moved (the server ends recordings bound to a stream that moves) or went:
        // the next reconcile records it again where it is now, or forgets it.
        tap->failed = true;
        tap->owner->dirty_ = true;
    }
}

void PulseCapture::mix() {
    const std::uint64_t now = libpulse().pa_rtclock_now();
    const std::uint64_t due = (now - startedAtUsec_) * settings_.rate / PA_USEC_PER_SEC;
    if (due <= mixedFrames_) {
        return;
    }
    const std::size_t longest = mixBuffer_.size() / 2;
    std::size_t frames = static_cast<std::size_t>(due - mixedFrames_);
    if (frames > longest) {
        // The loop was held up: what it missed is left out rather than made up at once.
        mixedFrames_ += frames - longest;
        frames = longest;
    }
    std::fill(mixBuffer_.begin(), mixBuffer_.begin() + static_cast<std::ptrdiff_t>(frames * 2), 0.0f);
    for (auto& [index, tap] : taps_) {
        const std::size_t capacity = tap->frames.size() / 2;
        if (!tap->primed && tap->count >= jitterFrames_) {
            tap->primed = true;
        }
        if (tap->primed) {
            const std::size_t take = std::min(frames, tap->count);
            for (std::size_t i = 0; i < take; ++i) {
                const std::size_t at = (tap->head + i) % capacity;
                mixBuffer_[2 * i] += tap->frames[2 * at];
                mixBuffer_[2 * i + 1] += tap->frames[2 * at + 1];
            }
            tap->head = (tap->head + take) % capacity;
            tap->count -= take;
            if (take < frames) {
                tap->primed = false;  // ran dry: buffered again before it goes on
            }
        }
        if (tap->count > backlogFrames_) {
            const std::size_t drop = tap->count - jitterFrames_;
            tap->head = (tap->head + drop) % capacity;
            tap->count -= drop;
        }
    }
    mixedFrames_ += frames;
    if (!delivery_.taking()) {
        return;
    }
    const std::uint32_t channels = delivery_.channels();
    const std::size_t wrote = delivery_.produce(frames, [&](std::span<float> out, std::size_t first) {
        for (std::size_t i = 0; i < out.size() / channels; ++i) {
            const float left = mixBuffer_[2 * (first + i)];
            const float right = mixBuffer_[2 * (first + i) + 1];
            if (channels == 1) {
                out[i] = 0.5f * (left + right);
            } else {
                out[2 * i] = left;
                out[2 * i + 1] = right;
            }
        }
    });
    if (wrote < frames) {
        delivery_.dropped(frames - wrote);
    }
    delivery_.produced();
}

void PulseCapture::serverLost(const std::string& reason) {
    delivery_.end("the PulseAudio server went away: " + reason);
}

}  // namespace tavrin::pulseaudio
