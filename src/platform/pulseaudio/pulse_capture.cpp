#include "platform/pulseaudio/pulse_capture.h"

#include <pulse/rtclock.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "output/audio_stream_metadata.h"
#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "platform/pulseaudio/pulse_timeouts.h"
#include "util/text_format.h"

namespace tavrin::pulseaudio {

namespace {

// One mixer run mixes at most this long (a loop held up longer skips the rest as silence would).
constexpr std::chrono::milliseconds kLongestMix{500};
// The mixer runs for which a tap whose sink input went may still bring what the server had for it.
constexpr std::size_t kEndingTapRuns = kTimeouts.jitter / kTimeouts.mixInterval;
// The frames of a newcomer's recording that are looked for in its sink's history.
constexpr std::size_t kStartHeadFrames = 8;
// A sink whose render reaches further ahead than its latency allows by more than this could not
// take back its render for a player that came since.
constexpr pa_usec_t kHoldingMargin = 5 * PA_USEC_PER_MSEC;
// Newcomers told of and not taken (not selected, or gone at once) that are remembered.
constexpr std::size_t kRememberedNewcomers = 64;

// Multiplies before it divides, so that only the final result is rounded down: 500 ms at 48000 Hz
// give 24000 frames, 5 ms at 44100 Hz give 220.
std::size_t framesIn(std::chrono::milliseconds duration, std::uint32_t rate) {
    return static_cast<std::size_t>(duration.count()) * rate / 1000;
}

}  // namespace

PulseCapture::PulseCapture(PulseServer& server) : server_(server) {}

PulseCapture::~PulseCapture() {
    MainloopLock lock(server_.loop());
    server_.removeListener(this);
    pa_mainloop_api* api = libpulse().pa_threaded_mainloop_get_api(server_.loop());
    if (timer_ != nullptr) {
        api->time_free(timer_);
        timer_ = nullptr;
    }
    if (changedEvent_ != nullptr) {
        api->defer_free(changedEvent_);
        changedEvent_ = nullptr;
    }
    taps_.clear();
    endingTaps_.clear();
    paces_.clear();
    microphone_.stream.reset();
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
    if (settings.microphone) {
        try {
            microphoneBuffer_.resize(framesIn(kLongestMix, settings.rate));
            microphone_.follower = std::make_unique<ClockFollower>(ClockFollower::Settings{
                .rate = settings.rate,
                .primeFrames = jitterFrames_,
                .backlogFrames = backlogFrames_,
                .longestPush = framesIn(kLongestMix, settings.rate),
            });
        } catch (const std::bad_alloc&) {
            return unexpected(std::string("no memory for the microphone's buffer"));
        }
        microphone_.owner = this;
    }
    const std::uint32_t channels = settings.channels + (settings.microphone ? 1 : 0);
    if (auto opened = delivery_.open(settings.rate, channels, settings.microphone.has_value()); !opened) {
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
    }
    findRenderedAhead(true);
    // The sinks take their short latency before the first recordings are made, and before
    // anything is moved onto the mute sink.
    paceSinks();
    server_.waitUntil([this] { return pacesSettled(); }, kTimeouts.release);
    // A sound card's sink took back its render for the short latency; a null sink did not.
    findRenderedAhead(false);
    pa_mainloop_api* api = libpulse().pa_threaded_mainloop_get_api(server_.loop());
    changedEvent_ = api->defer_new(api, &PulseCapture::onChanged, this);
    if (changedEvent_ == nullptr) {
        return unexpected(std::string("cannot start the capture's mixer"));
    }
    api->defer_enable(changedEvent_, 0);
    server_.addListener(this);
    startedAtUsec_ = libpulse().pa_rtclock_now();
    reconcile();
    for (auto& [index, tap] : taps_) {
        if (const auto input = server_.sinkInputs().find(index);
            input != server_.sinkInputs().end() && !input->second.corked) {
            tellLateStart(*tap);
        }
    }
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
    paceSinks();
    reconcileMicrophone();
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
            endingTaps_.push_back(std::move(tap->second));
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
    for (auto tap = taps_.begin(); tap != taps_.end();) {
        if (wanted.contains(tap->first)) {
            ++tap;
            continue;
        }
        if (server_.sinkInputs().contains(tap->first)) {
            tap = taps_.erase(tap);  // no longer selected: nothing more of it is wanted
            continue;
        }
        endingTaps_.push_back(std::move(tap->second));
        tap = taps_.erase(tap);
    }
    std::erase_if(moved_, [&](const auto& entry) { return !server_.sinkInputs().contains(entry.first); });
    std::erase_if(moving_, [&](std::uint32_t index) { return !server_.sinkInputs().contains(index); });
    std::erase_if(playedAlone_,
                  [&](const auto& entry) { return !server_.sinkInputs().contains(entry.first); });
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
    if (const auto owner = server_.sinkInputs().find(input); owner != server_.sinkInputs().end()) {
        tap->pid = server_.ownerOf(owner->second);
    }
    // A newcomer alone on its sink is given the start its recording missed from the sink's history.
    const auto appeared = appeared_.find(input);
    if (appeared != appeared_.end()) {
        const auto at = appeared->second.find(sink);
        if (at != appeared->second.end() && aloneOn(input, sink)) {
            tap->appearedAt = at->second;
            tap->seekingStart = true;
            tap->seekOwnSink = true;
        } else if (at != appeared->second.end()) {
            tap->besideSince = at->second;
        }
        appeared_.erase(appeared);
    }
    // A muted newcomer played on its first sink until it was moved: what it played there comes
    // before that, from that sink's history.
    if (const auto played = playedAlone_.find(input); played != playedAlone_.end()) {
        if (played->second.first != sink) {
            tap->playedOn = played->second.first;
            tap->playedOnFrom = played->second.second;
            tap->seekingStart = true;
        }
        playedAlone_.erase(played);
    }
    return tap;
}

// Two floats a frame, whatever the delivery's channel count: the rings and mix() index by this
// layout, and mono is made only at the very end.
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
    // All ones asks the server for its own default.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // An interval of 10 ms at 48000 Hz, for example, would be 480 frames of 8 bytes, so 3840
    // bytes.
    attributes.fragsize = static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(
        static_cast<pa_usec_t>(kTimeouts.mixInterval.count()) * PA_USEC_PER_MSEC, &format));
    return attributes;
}

void PulseCapture::findRenderedAhead(bool beforePaces) {
    findingBeforePaces_ = beforePaces;
    pa_operation* asked = libpulse().pa_context_get_sink_info_list(
        server_.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* self = static_cast<PulseCapture*>(data);
            if (eol != 0 || info == nullptr) {
                self->server_.signal();
                return;
            }
            RenderedAhead& ahead = self->renderedAhead_[info->index];
            ahead.usec = info->latency;
            if (self->findingBeforePaces_) {
                // Its render reaches further ahead than it can take back: it rendered that much
                // while a longer latency was allowed, and a player that came since waits for its
                // next render.
                ahead.holding = info->latency > info->configured_latency + kHoldingMargin;
            }
        },
        this);
    server_.wait(asked, kTimeouts.server);
}

void PulseCapture::paceSinks() {
    const bool onPipeWire = server_.serverName().find("PipeWire") != std::string::npos;
    for (const auto& [index, sink] : server_.sinks()) {
        if ((onPipeWire && (muteSinkName_.empty() || sink.name != muteSinkName_)) || paces_.contains(index) ||
            sink.monitorSource.empty()) {
            continue;
        }
        // One that cannot be made is not tried again: its sink's streams are captured all the same,
        // those that start there perhaps a moment late.
        paces_.emplace(index, makePace(index, sink.monitorSource));
    }
    std::erase_if(paces_, [&](const auto& entry) { return !server_.sinks().contains(entry.first); });
}

std::unique_ptr<PulseCapture::Pace> PulseCapture::makePace(std::uint32_t sink, const std::string& monitor) {
    auto pace = std::make_unique<Pace>();
    pace->owner = this;
    pace->sink = sink;
    pace->history = SinkHistory(framesIn(kTimeouts.sinkHistory, settings_.rate));
    pace->stream = newRecording("tavrin sink pace");
    if (!pace->stream) {
        return nullptr;
    }
    libpulse().pa_stream_set_read_callback(pace->stream.get(), &PulseCapture::onPaceRead, pace.get());
    libpulse().pa_stream_set_state_callback(pace->stream.get(), &PulseCapture::onPaceState, pace.get());
    const pa_buffer_attr attributes = mixIntervalFragments();
    // It lets an idle sink suspend as before: a sink that resumes starts at the short latency.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (libpulse().pa_stream_connect_record(pace->stream.get(), monitor.c_str(), &attributes, flags) < 0) {
        return nullptr;
    }
    return pace;
}

void PulseCapture::onPaceState(pa_stream* stream, void* data) {
    auto* pace = static_cast<Pace*>(data);
    PulseCapture* self = pace->owner;
    const pa_stream_state_t state = libpulse().pa_stream_get_state(stream);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) {
        return;
    }
    const auto sink = self->server_.sinks().find(pace->sink);
    if (state == PA_STREAM_READY && sink != self->server_.sinks().end() && sink->second.rendersAhead &&
        sink->second.idle) {
        // A sink that renders ahead takes the short latency up only at its next wake-up, up to two
        // seconds away, and a newcomer meanwhile waits for it (it cannot rewind the sink's long
        // render any more). While nothing plays there, a suspend and resume wake it at once. One
        // that plays is left to its wake-up: a suspend would end its players' drain early.
        OperationPtr suspended(libpulse().pa_context_suspend_sink_by_index(self->server_.context(),
                                                                           pace->sink, 1, nullptr, nullptr));
        OperationPtr resumed(libpulse().pa_context_suspend_sink_by_index(self->server_.context(), pace->sink,
                                                                         0, nullptr, nullptr));
    }
    pace->settled = true;
    self->server_.signal();
}

void PulseCapture::onPaceRead(pa_stream* stream, std::size_t, void* data) {
    auto* pace = static_cast<Pace*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (libpulse().pa_stream_readable_size(stream) > 0 &&
           libpulse().pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
        if (bytes != nullptr) {
            pace->history.append(std::span(static_cast<const float*>(bytes), size / sizeof(float)));
        }
        libpulse().pa_stream_drop(stream);
    }
}

void PulseCapture::sinkInputAppeared(std::uint32_t index) {
    // The server may tell of it after its sink rendered its first block: its start is looked for
    // from a moment before.
    const std::uint64_t before = framesIn(kTimeouts.newcomerNotice, settings_.rate);
    auto& ends = appeared_[index];
    for (const auto& [sink, pace] : paces_) {
        if (pace) {
            const std::uint64_t end = pace->history.end();
            ends[sink] = end > before ? end - before : 0;
        }
    }
    // Those of streams that were not selected, or went before they were known, are forgotten
    // once many came after them.
    while (appeared_.size() > kRememberedNewcomers) {
        appeared_.erase(appeared_.begin());
    }
}

bool PulseCapture::pacesSettled() const {
    return std::all_of(paces_.begin(), paces_.end(),
                       [](const auto& entry) { return entry.second == nullptr || entry.second->settled; });
}

bool PulseCapture::aloneOn(std::uint32_t input, std::uint32_t sink) const {
    return std::none_of(server_.sinkInputs().begin(), server_.sinkInputs().end(),
                        [&](const auto& other) { return other.first != input && other.second.sink == sink; });
}

void PulseCapture::moveToMuteSink(std::uint32_t input, std::uint32_t muteSink) {
    moved_[input] = server_.sinkInputs().at(input).sink;
    // A newcomer plays where it appeared until the move: while it is alone there, that sink's
    // history holds what it played.
    if (const auto appeared = appeared_.find(input);
        appeared != appeared_.end() && aloneOn(input, moved_[input])) {
        if (const auto at = appeared->second.find(moved_[input]); at != appeared->second.end()) {
            playedAlone_[input] = {moved_[input], at->second};
        }
    }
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

// Runs in the loop thread, which holds the lock during callbacks. The event fires once per arming,
// so returning early ends the mixer for good.
void PulseCapture::onTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    if (self->delivery_.ending()) {
        return;  // no more runs: the capture has ended
    }
    if (self->dirty_) {
        self->reconcile();
    }
    self->mix();
    // Armed from the present time, so late runs don't pile up. The delay causes no drift, since
    // mix() takes the frames due from the clock and not from the number of runs.
    libpulse().pa_context_rttime_restart(
        self->server_.context(), event,
        libpulse().pa_rtclock_now() + kTimeouts.mixInterval.count() * PA_USEC_PER_MSEC);
}

void PulseCapture::onChanged(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    api->defer_enable(event, 0);
    // A newcomer's recording is made at once: what its sink renders before it is there is lost.
    if (self->dirty_ && !self->delivery_.ending()) {
        self->reconcile();
    }
}

// Empties the stream into the tap's ring, where head is the oldest frame and count the number
// held.
void PulseCapture::onTapRead(pa_stream* stream, std::size_t, void* data) {
    auto* tap = static_cast<Tap*>(data);
    const std::size_t capacity = tap->frames.size() / 2;
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (libpulse().pa_stream_readable_size(stream) > 0 &&
           libpulse().pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
        // A hole adds nothing to the ring; if the ring runs dry because of it, mix() leaves
        // silence.
        if (bytes != nullptr) {
            const auto* in = static_cast<const float*>(bytes);
            std::size_t frames = size / (2 * sizeof(float));
            if (frames > capacity) {  // only the newest fit
                in += (frames - capacity) * 2;
                frames = capacity;
            }
            // With room for 10 frames, 8 held and 5 arriving, the oldest 3 go: head moves on by 3,
            // count falls to 5, and the new frames bring it back to 10.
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
        // Needed after each successful peek, holes included, or the next peek would return the
        // same fragment.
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
        tap->owner->serverChanged();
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
        if (tap->besideSince && tap->count > 0) {
            tellBesideStart(*tap);
        }
        if (!tap->seekingStart || seekStart(*tap)) {
            mixTap(*tap, frames, false);
        }
    }
    for (auto& tap : endingTaps_) {
        mixTap(*tap, frames, true);
    }
    // An ending tap goes once it is empty and its recording has ended (what the server still had
    // for it has come), or has brought nothing for a jitter's worth of runs.
    std::erase_if(endingTaps_, [&](const auto& tap) {
        return tap->count == 0 && (tap->failed || ++tap->emptyRuns > kEndingTapRuns);
    });
    mixedFrames_ += frames;
    const bool withMicrophone = settings_.microphone.has_value();
    if (withMicrophone) {
        const std::span<float> voice(microphoneBuffer_.data(), frames);
        std::size_t carried = 0;
        const bool taken = microphone_.stream && !microphone_.failed;
        if (taken) {
            askMicrophoneTiming();
            carried = microphone_.follower->pull(voice, static_cast<std::int64_t>(now));
        } else {
            std::fill(voice.begin(), voice.end(), 0.0f);
        }
        if (delivery_.taking()) {
            countMicrophoneGap(frames, carried, taken);
        }
    }
    if (!delivery_.taking()) {
        return;
    }
    // Each frame: the system channels, then the microphone's, frame N of each from one mixer run.
    const std::uint32_t channels = delivery_.channels();
    const std::uint32_t system = settings_.channels;
    const std::size_t wrote = delivery_.produce(frames, [&](std::span<float> out, std::size_t first) {
        for (std::size_t i = 0; i < out.size() / channels; ++i) {
            const float left = mixBuffer_[2 * (first + i)];
            const float right = mixBuffer_[2 * (first + i) + 1];
            float* frame = &out[i * channels];
            if (system == 1) {
                frame[0] = 0.5f * (left + right);
            } else {
                frame[0] = left;
                frame[1] = right;
            }
            if (withMicrophone) {
                frame[system] = microphoneBuffer_[first + i];
            }
        }
    });
    if (wrote < frames) {
        delivery_.dropped(frames - wrote);
    }
    delivery_.produced();
}

void PulseCapture::countMicrophoneGap(std::size_t frames, std::size_t carried, bool taken) {
    Microphone& microphone = microphone_;
    // What the follower gave comes first in the run, its silence after.
    if (carried > 0 && microphone.gapFrames > 0) {
        delivery_.microphoneGap(microphone.gapFrames);
        microphone.gapFrames = 0;
    }
    if (carried > 0) {
        microphone.carried = true;
    }
    // A microphone just taken needs a moment before its first frames: that is its latency, not a
    // gap, unless it is taken again after one.
    const bool counts = microphone.gapFrames > 0 || !taken || microphone.carried;
    if (carried < frames && counts) {
        microphone.gapFrames += frames - carried;
    }
    delivery_.microphoneGapUnderWay(microphone.gapFrames > 0 ? std::optional(microphone.gapFrames)
                                                             : std::nullopt);
}

void PulseCapture::tellLateStart(const Tap& tap) {
    // What its sink had rendered ahead when the capture began never reaches its recording: the
    // stream lacks what it plays until the sink renders again (the capture holds silence in its
    // place). Below `lateStart`, that is the recording's own start-up.
    const auto ahead = renderedAhead_.find(tap.sink);
    if (ahead == renderedAhead_.end() ||
        ahead->second.usec <= static_cast<pa_usec_t>(kTimeouts.lateStart.count()) * PA_USEC_PER_MSEC) {
        return;
    }
    const std::uint64_t frames = ahead->second.usec * settings_.rate / PA_USEC_PER_SEC;
    if (ahead->second.holding) {
        // Its sink could not take back its render: the stream was rendered ahead with the rest, or
        // it came since and waited for the sink's next render, and lacks nothing. The server does
        // not tell which (it keeps a stream's position for the stream's own client).
        logger()->error(
            "A stream was playing when the capture began, and its sink may have rendered it ahead; up to "
            "this much of what it played until the capture could record it was not captured",
            missedContext(tap, frames));
        return;
    }
    logger()->error(
        "A stream was playing when the capture began, and its sink had rendered it ahead; what it "
        "played until the capture could record it was not captured",
        missedContext(tap, frames));
}

void PulseCapture::tellMissedStart(const Tap& tap, std::uint64_t frames) {
    if (frames == 0) {
        return;
    }
    logger()->error(
        "A stream started playing before the capture could record it; what it played until then was not "
        "captured",
        missedContext(tap, frames));
}

void PulseCapture::tellBesideStart(Tap& tap) {
    const std::uint64_t since = *tap.besideSince;
    tap.besideSince.reset();
    const auto pace = paces_.find(tap.sink);
    if (pace == paces_.end() || !pace->second) {
        return;
    }
    // Nothing of its recording is mixed yet, and its sink's monitor came with it: its first frame
    // is about that far back in the history. It cannot have played before where the history
    // stood `newcomerNotice` before the server told of it, and the two recordings' audio may come
    // a mixer run apart.
    const std::uint64_t end = pace->second->history.end();
    const std::uint64_t first = end > tap.count ? end - tap.count : 0;
    const std::uint64_t frames =
        (first > since ? first - since : 0) + framesIn(kTimeouts.mixInterval, settings_.rate);
    logger()->error(
        "A stream started playing beside other audio on its sink before the capture could record it; up "
        "to this much of what it played until then was not captured",
        missedContext(tap, frames));
}

void PulseCapture::tellRanAhead(const Tap& tap, std::uint64_t frames) {
    logger()->error(
        "A stream ran ahead of the capture's clock; the oldest of its audio that the capture held was "
        "left out",
        missedContext(tap, frames));
}

LogContext PulseCapture::missedContext(const Tap& tap, std::uint64_t frames) const {
    const double seconds = static_cast<double>(frames) / settings_.rate;
    const std::uint32_t rate = delivery_.hostRate() != 0 ? delivery_.hostRate() : settings_.rate;
    // The gap's keys, but no gap line of the stream's: the capture keeps its time, with silence
    // (or the stream's later audio) in the place of what is missing.
    LogContext context{{"pid", tap.pid > 0 ? std::to_string(tap.pid) : std::string("unknown")},
                       {std::string(texts::kGapFramesKey),
                        std::to_string(static_cast<std::uint64_t>(std::llround(seconds * rate)))},
                       {std::string(texts::kGapSecondsKey), formatDouble(std::round(seconds * 1000) / 1000)}};
    if (settings_.microphone) {
        context.emplace_back(std::string(texts::kGapTrackKey), kSystemTrack);  // the stream's track
    }
    return context;
}

bool PulseCapture::seekStart(Tap& tap) {
    // The monitors' audio comes with the recording's, a fragment apart at most: waiting longer
    // would only hold the newcomer back.
    const bool mayWait = ++tap.seekRuns <= kTimeouts.jitter / kTimeouts.mixInterval;
    if (tap.count < kStartHeadFrames) {
        tap.seekingStart = mayWait;
        return !mayWait;
    }
    if (tap.seekOwnSink) {
        const SinkHistory::Look look = giveStart(tap, tap.sink, tap.appearedAt);
        if (look == SinkHistory::Look::notYet && mayWait) {
            return false;
        }
        tap.seekOwnSink = false;
    }
    if (tap.playedOn != PA_INVALID_INDEX) {
        // The move most often plays again on the mute sink the last moments that its first sink
        // had rendered of it, so what it brings there begins within what that sink played of it.
        const SinkHistory::Look look = giveStart(tap, tap.playedOn, tap.playedOnFrom);
        if (look == SinkHistory::Look::notYet && mayWait) {
            return false;
        }
        if (look != SinkHistory::Look::found) {
            givePlayedBefore(tap);
        }
        tap.playedOn = PA_INVALID_INDEX;
    }
    tap.seekingStart = false;
    return true;
}

void PulseCapture::givePlayedBefore(Tap& tap) {
    const auto pace = paces_.find(tap.playedOn);
    if (pace == paces_.end() || !pace->second) {
        return;
    }
    const SinkHistory& history = pace->second->history;
    // Or it begins where its first sink's sound of it ended (the server dropped what that sink had
    // rendered ahead of it, never played anywhere), or a few frames before.
    SinkHistory::Start sound =
        history.soundFrom(tap.playedOnFrom, framesIn(kTimeouts.silenceBeforeStart, settings_.rate));
    if (sound.to - sound.from > framesIn(kTimeouts.longestMissedStart, settings_.rate)) {
        // Longer than a stream plays before it is moved: not its sound alone.
        tellMissedStart(tap, sound.to - sound.from);
        return;
    }
    const std::size_t capacity = tap.frames.size() / 2;
    const auto holdsAtEnd = [&](std::size_t frames) {
        std::array<float, 2 * kStartHeadFrames> end{};
        history.copy(sound.to - frames, sound.to, std::span(end).first(2 * frames));
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t at = (tap.head + i) % capacity;
            if (tap.frames[2 * at] != end[2 * i] || tap.frames[2 * at + 1] != end[2 * i + 1]) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t overlap = std::min<std::size_t>(kStartHeadFrames, sound.to - sound.from); overlap > 0;
         --overlap) {
        if (tap.count >= overlap && holdsAtEnd(overlap)) {
            sound.to -= overlap;
            break;
        }
    }
    prepend(tap, history, sound);
}

void PulseCapture::prepend(Tap& tap, const SinkHistory& history, SinkHistory::Start start) {
    const std::size_t capacity = tap.frames.size() / 2;
    const auto missed = static_cast<std::size_t>(start.to - start.from);
    if (missed == 0) {
        return;
    }
    if (tap.count + missed > capacity) {
        tellMissedStart(tap, missed);
        return;
    }
    // Before the oldest frame, in at most two pieces of the circular buffer.
    tap.head = (tap.head + capacity - missed) % capacity;
    const std::size_t first = std::min(missed, capacity - tap.head);
    history.copy(start.from, start.from + first, std::span(tap.frames).subspan(2 * tap.head, 2 * first));
    history.copy(start.from + first, start.to, std::span(tap.frames).subspan(0, 2 * (missed - first)));
    tap.count += missed;
    tap.given += missed;
}

SinkHistory::Look PulseCapture::giveStart(Tap& tap, std::uint32_t sink, std::uint64_t from) {
    const auto pace = paces_.find(sink);
    if (pace == paces_.end() || !pace->second) {
        return SinkHistory::Look::notThere;
    }
    const std::size_t capacity = tap.frames.size() / 2;
    // The frames before which the start goes: nothing of the tap is mixed yet, so they are the
    // oldest it holds.
    std::array<float, 2 * kStartHeadFrames> head{};
    for (std::size_t i = 0; i < kStartHeadFrames; ++i) {
        const std::size_t at = (tap.head + i) % capacity;
        head[2 * i] = tap.frames[2 * at];
        head[2 * i + 1] = tap.frames[2 * at + 1];
    }
    SinkHistory::Start start;
    const SinkHistory& history = pace->second->history;
    const SinkHistory::Look look =
        history.findStart(head, from, framesIn(kTimeouts.silenceBeforeStart, settings_.rate),
                          framesIn(kTimeouts.longestMissedStart, settings_.rate), start);
    if (look == SinkHistory::Look::found) {
        prepend(tap, history, start);
    }
    return look;
}

void PulseCapture::mixTap(Tap& tap, std::size_t frames, bool ending) {
    const std::size_t capacity = tap.frames.size() / 2;
    if (!tap.primed && (ending || tap.count >= jitterFrames_)) {
        tap.primed = true;
    }
    if (tap.primed) {
        const std::size_t take = std::min(frames, tap.count);
        for (std::size_t i = 0; i < take; ++i) {
            const std::size_t at = (tap.head + i) % capacity;
            mixBuffer_[2 * i] += tap.frames[2 * at];
            mixBuffer_[2 * i + 1] += tap.frames[2 * at + 1];
        }
        tap.head = (tap.head + take) % capacity;
        tap.count -= take;
        if (take < frames && !ending) {
            tap.primed = false;  // ran dry: buffered again before it goes on
        }
    }
    // A start given from a history makes the stream that much later, not ahead.
    if (tap.count > backlogFrames_ + tap.given) {
        const std::size_t drop = tap.count - jitterFrames_ - tap.given;
        tap.head = (tap.head + drop) % capacity;
        tap.count -= drop;
        tellRanAhead(tap, drop);
    }
}

std::optional<MicrophoneInfo> PulseCapture::microphone() const {
    if (!settings_.microphone) {
        return std::nullopt;
    }
    MainloopLock lock(server_.loop());
    return MicrophoneInfo{microphone_.source, microphone_.description, {}};  // no canceller here yet
}

void PulseCapture::reconcileMicrophone() {
    if (!settings_.microphone) {
        return;
    }
    Microphone& microphone = microphone_;
    // The default source is a sink's monitor when the server has no input at all.
    std::string wanted = settings_.microphone->device.value_or(server_.defaultSourceName());
    const PulseSource* input = server_.inputNamed(wanted);
    if (!settings_.microphone->device && input == nullptr) {
        wanted.clear();
    }
    if (microphone.stream && (microphone.failed || input == nullptr || microphone.source != wanted)) {
        microphone.stream.reset();
        microphone.source.clear();
        microphone.description.clear();
    }
    if (microphone.stream) {
        return;
    }
    // One whose recording failed while its source stays is not tried again until the source has
    // gone and come back (it would fail again at once).
    if (microphone.failed && input != nullptr && microphone.told == "taken:" + wanted) {
        return;
    }
    microphone.failed = false;
    if (input == nullptr) {
        if (microphone.told != "missing:" + wanted) {
            microphone.told = "missing:" + wanted;
            logger()->error(wanted.empty() ? texts::kNoDefaultMicrophone : texts::kMicrophoneMissing,
                            {{"device_uid", wanted}});
        }
        return;
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, settings_.rate, 1};
    pa_channel_map map;
    libpulse().pa_channel_map_init_mono(&map);
    StreamPtr stream(libpulse().pa_stream_new(server_.context(), "tavrin microphone", &format, &map));
    std::string failure;
    if (stream) {
        libpulse().pa_stream_set_read_callback(stream.get(), &PulseCapture::onMicrophoneRead, &microphone);
        libpulse().pa_stream_set_state_callback(stream.get(), &PulseCapture::onMicrophoneState, &microphone);
        pa_buffer_attr attributes = mixIntervalFragments();
        attributes.fragsize /= 2;  // one channel where the system's recordings take two
        // Not moved by the server when its source goes: the capture takes the next one itself.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (libpulse().pa_stream_connect_record(stream.get(), input->name.c_str(), &attributes, flags) < 0) {
            stream.reset();
        }
    }
    if (!stream) {
        microphone.failed = true;
        microphone.told = "taken:" + wanted;
        logger()->error(texts::kMicrophoneMissing,
                        {{"device_uid", wanted},
                         {"error", libpulse().pa_strerror(libpulse().pa_context_errno(server_.context()))}});
        return;
    }
    microphone.stream = std::move(stream);
    microphone.source = input->name;
    microphone.description = input->description;
    microphone.timingAsked = false;
    microphone.lastTimingUsec = 0;
    microphone.follower->reset();
    microphone.carried = false;
    microphone.told = "taken:" + wanted;
    logger()->info(texts::kMicrophoneTaken,
                   {{"device_uid", input->name}, {"device_name", input->description}});
}

void PulseCapture::askMicrophoneTiming() {
    Microphone& microphone = microphone_;
    const std::uint64_t now = libpulse().pa_rtclock_now();
    if (now - microphone.lastTimingUsec <
        static_cast<std::uint64_t>(kTimeouts.microphoneTiming.count()) * 1000) {
        return;
    }
    microphone.lastTimingUsec = now;
    if (!microphone.timingAsked &&
        libpulse().pa_stream_get_state(microphone.stream.get()) == PA_STREAM_READY) {
        pa_operation* asked = libpulse().pa_stream_update_timing_info(
            microphone.stream.get(), &PulseCapture::onMicrophoneTiming, &microphone);
        if (asked != nullptr) {
            libpulse().pa_operation_unref(asked);
            microphone.timingAsked = true;
        }
    }
    const std::uint32_t sink = server_.defaultSink();
    if (sink != microphone.referenceSink) {
        microphone.referenceSink = sink;
        microphone.referenceAsked = false;
        microphone.follower->resetReference();
    }
    const auto pace = paces_.find(sink);
    if (pace == paces_.end() || !pace->second || microphone.referenceAsked ||
        libpulse().pa_stream_get_state(pace->second->stream.get()) != PA_STREAM_READY) {
        return;
    }
    pa_operation* asked = libpulse().pa_stream_update_timing_info(pace->second->stream.get(),
                                                                  &PulseCapture::onReferenceTiming, this);
    if (asked != nullptr) {
        libpulse().pa_operation_unref(asked);
        microphone.referenceAsked = true;
    }
}

std::pair<std::int64_t, double> PulseCapture::clockOf(const pa_timing_info& timing, std::size_t frameBytes,
                                                      std::uint32_t rate) {
    // The server's time of the report is the system clock's; the mix counts by the monotonic one.
    timeval wall{};
    libpulse().pa_gettimeofday(&wall);
    const auto wallUsec = static_cast<std::int64_t>(wall.tv_sec) * 1000000 + wall.tv_usec;
    const auto reportUsec =
        static_cast<std::int64_t>(timing.timestamp.tv_sec) * 1000000 + timing.timestamp.tv_usec;
    const auto local = static_cast<std::int64_t>(libpulse().pa_rtclock_now()) - (wallUsec - reportUsec);
    const double position = static_cast<double>(timing.write_index) / static_cast<double>(frameBytes) +
                            static_cast<double>(timing.source_usec) * rate / 1e6;
    return {local, position};
}

void PulseCapture::onMicrophoneTiming(pa_stream* stream, int success, void* data) {
    auto* microphone = static_cast<Microphone*>(data);
    if (stream != microphone->stream.get()) {
        return;  // a recording of a source given up meanwhile
    }
    microphone->timingAsked = false;
    const pa_timing_info* timing = success != 0 ? libpulse().pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt != 0 || timing->write_index < 0) {
        return;
    }
    const auto [local, position] = clockOf(*timing, sizeof(float), microphone->owner->settings_.rate);
    microphone->follower->observe(local, position);
}

void PulseCapture::onReferenceTiming(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    Microphone& microphone = self->microphone_;
    const auto pace = self->paces_.find(microphone.referenceSink);
    if (pace == self->paces_.end() || !pace->second || pace->second->stream.get() != stream) {
        return;  // the default sink changed meanwhile
    }
    microphone.referenceAsked = false;
    const pa_timing_info* timing = success != 0 ? libpulse().pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt != 0 || timing->write_index < 0) {
        return;
    }
    // The pace records the sink's monitor in stereo.
    const auto [local, position] = clockOf(*timing, 2 * sizeof(float), self->settings_.rate);
    microphone.follower->observeReference(local, position);
}

void PulseCapture::onMicrophoneRead(pa_stream* stream, std::size_t, void* data) {
    auto* microphone = static_cast<Microphone*>(data);
    static constexpr std::array<float, 256> kSilence{};
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (libpulse().pa_stream_readable_size(stream) > 0 &&
           libpulse().pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
        const std::size_t frames = size / sizeof(float);
        if (bytes != nullptr) {
            microphone->follower->push(std::span(static_cast<const float*>(bytes), frames));
        } else {
            // A hole the server left: silence in its place keeps the frames counted.
            for (std::size_t done = 0; done < frames; done += kSilence.size()) {
                microphone->follower->push(
                    std::span(kSilence).first(std::min(kSilence.size(), frames - done)));
            }
        }
        libpulse().pa_stream_drop(stream);
    }
}

void PulseCapture::onMicrophoneState(pa_stream* stream, void* data) {
    auto* microphone = static_cast<Microphone*>(data);
    const pa_stream_state_t state = libpulse().pa_stream_get_state(stream);
    if (stream == microphone->stream.get() && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        // Its source went (unplugged) or refused it: silence until it, or another, is there.
        microphone->failed = true;
        microphone->owner->serverChanged();
    }
}

void PulseCapture::serverChanged() {
    dirty_ = true;
    if (changedEvent_ != nullptr) {
        pa_mainloop_api* api = libpulse().pa_threaded_mainloop_get_api(server_.loop());
        api->defer_enable(changedEvent_, 1);
    }
}

// Ending the delivery is what the ending() checks in onTimer() and reconcile() look for; the rest
// is cleaned up by the destructor.
void PulseCapture::serverLost(const std::string& reason) {
    delivery_.end("the PulseAudio server went away: " + reason);
}

}  // namespace tavrin::pulseaudio
