#pragma once

// A capture of the selected playback streams (sink inputs) of a PulseAudio server. Each selected
// sink input gets a recording stream of its own bound to it alone (pa_stream_set_monitor_stream on
// its sink's monitor), wherever it plays, so nothing else on that sink is taken and the user hears
// everything as before. The recordings are mixed here: each has a small buffer that rides out the
// server handing one stream's part of a cycle a moment after another's, and every mixer run (on a
// timer of the main loop) takes from each buffer the frames that the elapsed time calls for. A
// stream that is late or corked adds silence; one that runs ahead (its sink's clock is faster than
// ours) has its oldest audio dropped beyond a bound, so the capture's delay stays small.
//
// Why not one null sink of ours that the selected streams are moved to, recorded through its
// monitor: without --mute the streams must stay audible on the sink they were on, which a moved
// stream is not (a loopback back to the sink would add its delay to what the user hears, and to
// several sinks it cannot be done for one mix). A null sink of ours is used only for --mute: the
// muted streams are moved onto it and recorded there, and moved back when the capture ends.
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
#include "core/delivered_capture.h"
#include "platform/pulseaudio/pulse_mute_guard.h"
#include "platform/pulseaudio/pulse_server.h"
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
    };

    explicit PulseCapture(PulseServer& server);
    ~PulseCapture() override;
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Sets the capture up: its buffers and thread, the mute sink when muting, the first recordings.
    // Called without the loop's lock.
    Expected<void, std::string> open(const Settings& settings);

    std::optional<MicrophoneInfo> microphone() const override { return std::nullopt; }  // takes none yet
    bool isAlive() const override { return opened_.load() && !delivery_.ended(); }

    void serverChanged() override { dirty_ = true; }
    void serverLost(const std::string& reason) override;

  private:
    // One sink input's own recording, and what it brought that the mix has not taken yet.
    struct Tap {
        PulseCapture* owner = nullptr;
        std::uint32_t input = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        StreamPtr stream;
        bool failed = false;
        bool primed = false;        // holds the jitter's worth and is mixed
        std::vector<float> frames;  // stereo, a circular buffer
        std::size_t head = 0;       // the oldest frame
        std::size_t count = 0;      // frames held
    };

    static void onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* data);
    static void onTapRead(pa_stream* stream, std::size_t bytes, void* data);
    static void onTapState(pa_stream* stream, void* data);

    bool selects(const PulseSinkInput& input) const;
    // Loop thread: brings the recordings and moves in line with the server's sink inputs.
    void reconcile();
    std::unique_ptr<Tap> makeTap(std::uint32_t input, std::uint32_t sink, const std::string& source);
    void moveToMuteSink(std::uint32_t input, std::uint32_t muteSink);
    // With the lock held: sets the mute sink to a short pace before anything moves onto it.
    void paceMuteSink(std::uint32_t muteSink);
    // What every recording of ours takes: float stereo at the capture's rate, delivered in
    // fragments of one mixer run.
    pa_sample_spec sampleFormat() const;
    StreamPtr newRecording(const std::string& name);
    pa_buffer_attr mixIntervalFragments() const;
    // Loop thread: mixes what the elapsed time calls for into the ring.
    void mix();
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
    std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;
    std::uint64_t startedAtUsec_ = 0;
    std::uint64_t mixedFrames_ = 0;
    std::vector<float> mixBuffer_;  // stereo, one mixer run at most
    std::size_t jitterFrames_ = 0;
    std::size_t backlogFrames_ = 0;
    // --mute: our null sink (its module), the streams moved onto it and the sink each came from,
    // moves on their way, and streams the user moved elsewhere during the capture (theirs now).
    std::uint32_t muteModule_ = PA_INVALID_INDEX;
    std::string muteSinkName_;
    std::map<std::uint32_t, std::uint32_t> moved_;
    std::set<std::uint32_t> moving_;
    std::set<std::uint32_t> released_;
    // A recording of the whole mute sink, whose audio is dropped: a null sink renders up to two
    // seconds ahead until something asks for a short latency, and takes that up only at its next
    // wake-up (a resume starts one), so without it a muted stream's first seconds came late.
    StreamPtr pace_;
    // Gives the muted streams back and removes the sink if we die without doing it.
    std::unique_ptr<PulseMuteGuard> guard_;
    bool guardReported_ = false;
};

}  // namespace tavrin::pulseaudio
