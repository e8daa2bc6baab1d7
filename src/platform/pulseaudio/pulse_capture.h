#pragma once

// A capture of the selected playback streams (sink inputs) of a PulseAudio server. Each selected
// sink input gets a recording stream of its own bound to it alone (pa_stream_set_monitor_stream on
// its sink's monitor), wherever it plays, so nothing else on that sink is taken and the user hears
// everything as before. The recordings are mixed here: each has a small buffer that rides out the
// server handing one stream's part of a cycle a moment after another's, and every mixer run (on a
// timer of the main loop) takes from each buffer the frames that the elapsed time calls for. A
// stream that is late or corked adds silence; one that runs ahead (its sink's clock is faster than
// ours) has its oldest audio dropped beyond a bound, so the capture's delay stays small. A stream
// that ends is mixed until its buffer is empty, so its last moments are not cut off.
//
// A sink input's recording gets only what its sink renders after the recording is there, and a
// sink renders as far ahead as the latency its clients allow: two seconds when none asks for less
// (paplay's default), which a newcomer's first render takes at once, before its recording can be
// made. So every sink keeps a short latency while the capture runs (a recording of its monitor,
// its pace, that asks for one mixer run's worth): newcomers are then rendered a mixer run at a
// time. Their first block is still rendered as soon as their client's audio arrives, most often
// before their recording is there; the pace keeps the last moments of its sink's monitor, and a
// newcomer alone on its sink is given the start its recording missed from there (SinkHistory).
// A muted newcomer plays on its first sink until it is moved: while it was alone there, what it
// played there comes first, from that sink's history. What a newcomer lacks that no history gives
// is told, in frames.
//
// Why not one null sink of ours that the selected streams are moved to, recorded through its
// monitor: without --mute the streams must stay audible on the sink they were on, which a moved
// stream is not (a loopback back to the sink would add its delay to what the user hears, and to
// several sinks it cannot be done for one mix). A null sink of ours is used only for --mute: the
// muted streams are moved onto it and recorded there, and moved back when the capture ends.
//
// A microphone (--microphone) is one more recording, of a source, on that source's device clock.
// Its frames go through a ClockFollower that puts them on the system audio's clock: both devices'
// rates against the local clock come from the server's timing reports (the frames the server had
// from the device, and the device's own latency, at a known time: the microphone's recording, and
// the default sink's pace), so the microphone's channel keeps one offset against the system audio
// however far the two clocks drift apart. The source
// is the one asked for, or the default source, followed when the user changes it; while it is
// missing its channel is silence and the capture goes on.
//
// The mix goes out through a CaptureDelivery: its ring and I/O thread hand whole buffers to the
// callback, so a host that stops reading never stalls the main loop. When the server goes, what the
// ring holds is handed on and only then does isAlive() answer false.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio_backend.h"
#include "core/clock_follower.h"
#include "core/delivered_capture.h"
#include "output/message.h"
#include "platform/pulseaudio/pulse_mute_guard.h"
#include "platform/pulseaudio/pulse_server.h"
#include "platform/pulseaudio/sink_history.h"
#include "util/expected.h"

namespace tavrin::pulseaudio {

class PulseCapture : public DeliveredCapture, public PulseServer::Listener {
  public:
    struct Settings {
        std::string name;
        std::string uid;
        CaptureSelection selection;
        ApplicationResolver applicationOf;
        std::uint32_t channels = 2;
        std::uint32_t rate = kDefaultSampleRate;
        std::optional<MicrophoneRequest> microphone;
    };

    explicit PulseCapture(PulseServer& server);
    ~PulseCapture() override;
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Sets the capture up: its buffers and thread, the mute sink when muting, the first recordings.
    // Called without the loop's lock.
    Expected<void, std::string> open(const Settings& settings);

    // Takes the loop's lock.
    std::optional<MicrophoneInfo> microphone() const override;
    bool isAlive() const override { return opened_.load() && !delivery_.ended(); }

    void serverChanged() override;
    void serverLost(const std::string& reason) override;
    void sinkInputAppeared(std::uint32_t index) override;

  private:
    // One sink input's own recording, and what it brought that the mix has not taken yet.
    struct Tap {
        PulseCapture* owner = nullptr;
        std::uint32_t input = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        pid_t pid = 0;  // its process, for the lines that tell what it lacks; 0 when unknown
        StreamPtr stream;
        bool failed = false;
        bool primed = false;        // holds the jitter's worth and is mixed
        std::vector<float> frames;  // stereo, a circular buffer
        std::size_t head = 0;       // the oldest frame
        std::size_t count = 0;      // frames held
        std::size_t emptyRuns = 0;  // once ending: mixer runs it was empty for
        // Of a newcomer: where its sink's history stood when it appeared, while its start is looked
        // for there (it is mixed once found, or given up), and the mixer runs it was looked for.
        std::uint64_t appearedAt = 0;
        bool seekingStart = false;
        bool seekOwnSink = false;
        std::size_t seekRuns = 0;
        // Of a muted newcomer that was alone on the sink it played on until it was moved: that
        // sink, and where its history stood when it appeared. What it played there is looked for
        // before what it brings on the mute sink.
        std::uint32_t playedOn = PA_INVALID_INDEX;
        std::uint64_t playedOnFrom = 0;
        // Of a newcomer that came beside other audio on its sink (its start cannot be told apart
        // there): where that sink's history stood `newcomerNotice` before the server told of it,
        // until what it may lack is told.
        std::optional<std::uint64_t> besideSince;
        // The frames of its start given from a history: it is mixed that much later than it
        // played, which the bound on what it may hold makes room for.
        std::size_t given = 0;
    };

    // A recording of a whole sink's monitor that keeps the sink's latency short, and its last
    // moments.
    struct Pace {
        PulseCapture* owner = nullptr;
        std::uint32_t sink = PA_INVALID_INDEX;
        StreamPtr stream;
        bool settled = false;  // the sink runs at the short latency
        SinkHistory history{1};
    };

    // The microphone's recording: the source it records and what came of it.
    struct Microphone {
        PulseCapture* owner = nullptr;
        std::string source;  // empty while none is taken
        std::string description;
        StreamPtr stream;
        bool failed = false;
        bool timingAsked = false;
        std::uint64_t lastTimingUsec = 0;
        // What was last told: the source taken, or the one missing.
        std::optional<std::string> told;
        // The sink whose pace tells the system audio's clock (the default sink), and whether its
        // report is on its way.
        std::uint32_t referenceSink = PA_INVALID_INDEX;
        bool referenceAsked = false;
        // Whether the recording taken last has carried frames yet, and the frames of silence in
        // the channel since none carried (a gap of its track, told once one carries again).
        bool carried = false;
        std::uint64_t gapFrames = 0;
        std::unique_ptr<ClockFollower> follower;
    };

    static void onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* data);
    static void onChanged(pa_mainloop_api* api, pa_defer_event* event, void* data);
    static void onTapRead(pa_stream* stream, std::size_t bytes, void* data);
    static void onTapState(pa_stream* stream, void* data);
    static void onPaceState(pa_stream* stream, void* data);
    static void onPaceRead(pa_stream* stream, std::size_t bytes, void* data);

    static void onMicrophoneRead(pa_stream* stream, std::size_t bytes, void* data);
    static void onMicrophoneState(pa_stream* stream, void* data);
    static void onMicrophoneTiming(pa_stream* stream, int success, void* data);
    static void onReferenceTiming(pa_stream* stream, int success, void* data);
    // A timing report as the follower takes it: the local (monotonic) time it was current, and the
    // frames the device had recorded by then (what the server had of it, and its own latency).
    static std::pair<std::int64_t, double> clockOf(const pa_timing_info& timing, std::size_t frameBytes,
                                                   std::uint32_t rate);

    // Loop thread: records the source the microphone should be (the one asked for, else the
    // default input), says which one it took or why none, and starts again when it changes or went.
    void reconcileMicrophone();
    // Loop thread: asks the server where the microphone's device is, now and then, and where the
    // system audio's is (the default sink's, through its pace; without one the mix's own clock
    // stands for it).
    void askMicrophoneTiming();

    bool selects(const PulseSinkInput& input) const;
    // Loop thread: brings the recordings and moves in line with the server's sink inputs.
    void reconcile();
    std::unique_ptr<Tap> makeTap(std::uint32_t input, std::uint32_t sink, const std::string& source);
    void moveToMuteSink(std::uint32_t input, std::uint32_t muteSink);
    // Whether no other sink input plays on `sink`.
    bool aloneOn(std::uint32_t input, std::uint32_t sink) const;
    // Loop thread: a pace for every sink that has none (on a PulseAudio daemon; on PipeWire's
    // server only for the mute sink: its sinks render no further ahead than their graph's cycle,
    // and a history there would not match what the recordings bring), and none for sinks that went.
    void paceSinks();
    std::unique_ptr<Pace> makePace(std::uint32_t sink, const std::string& monitor);
    // With the lock held, when the capture opens: how far ahead each sink has rendered, and,
    // `beforePaces` (the clients' own latencies still in force), whether further than it can take
    // back.
    void findRenderedAhead(bool beforePaces);
    // Whether every pace has settled (or failed).
    bool pacesSettled() const;
    // What every recording of ours takes: float stereo at the capture's rate, delivered in
    // fragments of one mixer run.
    pa_sample_spec sampleFormat() const;
    StreamPtr newRecording(const std::string& name);
    pa_buffer_attr mixIntervalFragments() const;
    // Loop thread: mixes what the elapsed time calls for into the ring.
    void mix();
    // Loop thread: counts a mixer run of `frames` in which the microphone carried the first
    // `carried` (`taken`: a recording of one is there) into its track's gap.
    void countMicrophoneGap(std::size_t frames, std::size_t carried, bool taken);
    // Adds up to `frames` of the tap's audio to the mix buffer; one that is `ending` gives what it
    // holds without waiting for the jitter's worth.
    void mixTap(Tap& tap, std::size_t frames, bool ending);
    // Tells what a stream that played when the capture began lacks at its start: the audio its
    // sink had rendered ahead before its recording was there, which never reaches the recording.
    void tellLateStart(const Tap& tap);
    // Looks for a newcomer's start in its sink's history (and, muted, in that of the sink it played
    // on before the move), and puts it before what its recording brought when it is there; what
    // it played that none holds is told. Answers whether the tap may be mixed.
    bool seekStart(Tap& tap);
    // Looks for the frames before the tap's oldest in `sink`'s history from `from` on, and puts
    // them before them when found.
    SinkHistory::Look giveStart(Tap& tap, std::uint32_t sink, std::uint64_t from);
    // For a muted newcomer whose start its first sink's history does not hold where it goes on
    // on the mute sink: what it played there, before what it brings on the mute sink.
    void givePlayedBefore(Tap& tap);
    // Puts `start` of `history` before the tap's oldest frame; told when it does not fit.
    void prepend(Tap& tap, const SinkHistory& history, SinkHistory::Start start);
    // Tells what a stream played before the capture could record it, `frames` at the capture's rate.
    void tellMissedStart(const Tap& tap, std::uint64_t frames);
    // Tells how much a newcomer beside other audio on its sink may lack at its start, from where
    // its recording's first frame is in its sink's history.
    void tellBesideStart(Tap& tap);
    // Tells the audio of a stream that the mix left out because it ran ahead of the mix's clock.
    void tellRanAhead(const Tap& tap, std::uint64_t frames);
    // The keys that tell `frames` (at the capture's rate) of the tap's stream that were not captured.
    LogContext missedContext(const Tap& tap, std::uint64_t frames) const;
    // With the lock held: muted streams back where they were, the mute sink gone.
    void release();
    // What the guard was told, or why it could not be: a guard that has gone is reported once, and
    // the capture goes on without it.
    void told(const Expected<void, std::string>& result);

    PulseServer& server_;
    Settings settings_;
    std::atomic<bool> opened_{false};

    // Loop thread (or the lock held).
    bool dirty_ = true;
    pa_time_event* timer_ = nullptr;
    pa_defer_event* changedEvent_ = nullptr;
    std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;
    // Taps whose sink input went (or moved): mixed until their buffers are empty.
    std::vector<std::unique_ptr<Tap>> endingTaps_;
    std::map<std::uint32_t, std::unique_ptr<Pace>> paces_;
    // How far ahead each sink had rendered when the capture began, and whether further than it
    // could take back (a stream that played there was rendered ahead, or held back until its next
    // render).
    struct RenderedAhead {
        pa_usec_t usec = 0;
        bool holding = false;
    };
    std::map<std::uint32_t, RenderedAhead> renderedAhead_;
    bool findingBeforePaces_ = false;
    // Sink inputs the server told of and no tap is made for yet: where each sink's history stood.
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint64_t>> appeared_;
    // Muted newcomers on their way to the mute sink that were alone where they played: that sink,
    // and where its history stood when they appeared.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> playedAlone_;
    std::uint64_t startedAtUsec_ = 0;
    std::uint64_t mixedFrames_ = 0;
    std::vector<float> mixBuffer_;         // stereo, one mixer run at most
    std::vector<float> microphoneBuffer_;  // mono, one mixer run at most
    Microphone microphone_;
    std::size_t jitterFrames_ = 0;
    std::size_t backlogFrames_ = 0;
    // --mute: our null sink (its module), the streams moved onto it and the sink each came from,
    // moves on their way, and streams the user moved elsewhere during the capture (theirs now).
    std::uint32_t muteModule_ = PA_INVALID_INDEX;
    std::string muteSinkName_;
    std::map<std::uint32_t, std::uint32_t> moved_;
    std::set<std::uint32_t> moving_;
    std::set<std::uint32_t> released_;
    // Gives the muted streams back and removes the sink if we die without doing it.
    std::unique_ptr<PulseMuteGuard> guard_;
    bool guardReported_ = false;
};

}  // namespace tavrin::pulseaudio
