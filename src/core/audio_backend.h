#pragma once

// What an audio system has to offer for tavrin to capture from it: a narrow, typed set of
// operations. The audio hardware interface the engine speaks (objects, selectors, taps, aggregate
// devices, I/O procedures) is kept once, over this, by BackendAudioHardware; a backend knows
// nothing of it. A backend is processes by PID and captures of a selection of them.
//
// Every operation may be called from any thread but one at a time (BackendAudioHardware
// serialises them), except sampleRate(), which answers from what the backend already knows and is
// read beside the others. A capture delivers its audio on a thread of the backend's own.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/expected.h"

namespace tavrin {

// The graph rate when an audio system does not say.
inline constexpr std::uint32_t kDefaultSampleRate = 48000;

// What is known of one process that uses audio.
struct BackendProcess {
    pid_t pid = 0;
    bool playing = false;  // one of its playback streams runs
    std::optional<std::string> bundleId;
    std::optional<std::string> applicationName;  // what its audio client calls itself
};

// An input device a capture can take as its microphone.
struct BackendMicrophone {
    std::string id;    // what a capture asks for it by (MicrophoneRequest::device)
    std::string name;  // what users see
    bool isDefault = false;
};

// Whether a process counts as listed, whatever its PID: one of the host's family, for a capture
// that leaves out the program that started it. Called on a backend's thread; it may read /proc.
using ProcessMatcher = std::function<bool(pid_t)>;

// Which playback streams a capture takes.
struct CaptureSelection {
    std::vector<pid_t> pids;
    bool exclusive = false;  // every process but those listed; false: only those
    bool mute = false;       // the selected streams leave the speakers while captured
    // Applications by bundle identifier, as the process list names them: their streams count as
    // listed, whichever of their processes plays them, now or later.
    std::vector<std::string> applications;
    // Processes that count as listed beside `pids`, asked as their streams come; none when empty.
    ProcessMatcher alsoListed{};
};

// The application a process belongs to, as the process list names it (its owner's bundle
// identifier); none when it belongs to none. Called on a backend's thread; it may read /proc.
using ApplicationResolver = std::function<std::optional<std::string>(pid_t)>;

// Whether a selection takes a stream. `pid` is its process on this machine (none when that cannot
// be told); `application` the application it belongs to as the process list names it (none when
// unknown).
inline bool selects(const std::vector<pid_t>& pids, const std::vector<std::string>& applications,
                    bool exclusive, std::optional<pid_t> pid, const std::optional<std::string>& application,
                    const ProcessMatcher& alsoListed = {}) {
    const bool listed = (pid && std::find(pids.begin(), pids.end(), *pid) != pids.end()) ||
                        (application && std::find(applications.begin(), applications.end(), *application) !=
                                            applications.end()) ||
                        (pid && alsoListed && alsoListed(*pid));
    return listed != exclusive;
}
inline bool selects(const CaptureSelection& selection, std::optional<pid_t> pid,
                    const std::optional<std::string>& application) {
    return selects(selection.pids, selection.applications, selection.exclusive, pid, application,
                   selection.alsoListed);
}

// An input device a capture takes beside the selection's streams.
struct MicrophoneRequest {
    // The input's ID, as the backend lists it; none: the default input, followed as the user
    // changes it.
    std::optional<std::string> device;
    // The speakers' echo removed from the input, with what the default output plays as the
    // reference; the capture fails to open where no echo canceller can run.
    bool echoCancel = false;
};

// The input a capture takes, as the audio system names it.
struct MicrophoneInfo {
    std::string id;
    std::string name;
    // The echo canceller that runs on it (EchoCanceller::name()); empty when none does.
    std::string echoCanceller;
};

struct CaptureRequest {
    std::string name;  // what the audio system shows for the capture
    std::string uid;   // unique per capture
    CaptureSelection selection;
    // Tells a stream's application when the selection names applications; without it a stream's
    // application is the one its client announces.
    ApplicationResolver applicationOf;
    std::uint32_t channels = 2;  // 1: a mixdown of left and right; 2: left and right
    // Opened again after the server was lost: a muting capture waits (fails with noServer) until
    // the server has an output of its own, so that its mute sink is never the only sink there
    // when the session manager picks the default one.
    bool afterServerLoss = false;
    // With it, each frame carries one more channel after the selection's: the input's samples of
    // the same graph cycle (a mixdown of its channels), silence while it is missing.
    std::optional<MicrophoneRequest> microphone;
};

// The channels a capture of the request delivers in each frame.
inline std::uint32_t deliveredChannels(const CaptureRequest& request) {
    return request.channels + (request.microphone ? 1 : 0);
}

// Receives the captured audio on the backend's thread: whole buffers of interleaved float32 at the
// backend's sample rate, in order, with deliveredChannels() channels. It may block for as long as the backend
// buffers.
using CaptureCallback = void (*)(void* context, const float* samples, std::uint32_t frames,
                                 std::uint32_t channels);

class BackendCapture {
  public:
    virtual ~BackendCapture() = default;  // stops, and removes everything the capture made

    // The frames per buffer handed to the callback (in calls of a bounded size).
    virtual void setBufferFrames(std::uint32_t frames) = 0;
    virtual std::uint32_t bufferFrames() const = 0;
    // The rate of the stream that the host reads (after any conversion): the capture's reports of
    // audio the host did not get count in frames of it.
    virtual void setHostRate(std::uint32_t rate) = 0;

    // The input the capture takes (see CaptureRequest::microphone); none when it takes none, and
    // empty texts while the input is missing.
    virtual std::optional<MicrophoneInfo> microphone() const = 0;

    // True once the capture runs and its format is settled; false for good once it ended (the
    // server or its node went away) and everything captured before has been delivered. Set by the
    // backend's own events: asking has no effect.
    virtual bool isAlive() const = 0;

    // Delivers every buffer captured from now on to `callback` until stopped.
    virtual void start(CaptureCallback callback, void* context) = 0;
    // Returns once the callback is not running and will not be called again.
    virtual void stop() = 0;
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;

    // Connects on first use and again after the server was lost (when nothing captures).
    virtual Expected<void, Error> connect() = 0;
    // The graph's sample rate: what captures deliver.
    virtual std::uint32_t sampleRate() const = 0;

    // The processes that use audio, by PID, never our own.
    virtual Expected<std::vector<pid_t>, Error> processes() = 0;
    // One of them; noObject when the PID uses no audio.
    virtual Expected<BackendProcess, Error> describe(pid_t pid) = 0;
    // The audio clients whose process on this machine cannot be told (a sandboxed client whose
    // connection does not say which it is), one each, with PID 0.
    virtual Expected<std::vector<BackendProcess>, Error> clientsWithoutProcess() = 0;

    // The input devices a capture can take as its microphone.
    virtual Expected<std::vector<BackendMicrophone>, Error> microphones() = 0;

    // Opens a capture of the selection and waits (a bounded time) until it is ready to start.
    virtual Expected<std::unique_ptr<BackendCapture>, Error> openCapture(const CaptureRequest& request) = 0;
};

}  // namespace tavrin
