#pragma once

// A private PulseAudio daemon for the length of a test (scripts/pulse-session): this process's
// environment points at it (and at no PipeWire) until it goes, then back. Tone players (paplay)
// and a recorder of what reaches its test sink (parec on the sink's monitor).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"

namespace tavrin::testing {

class PulseSession {
  public:
    // Whether the daemon scripts/pulse-session runs is there at all.
    static bool daemonAvailable();

    // `daemonOptions`: more options for the daemon (TAVRIN_PULSE_DAEMON_OPTIONS of the script).
    explicit PulseSession(const std::string& daemonOptions = "") : PulseSession(Pace::short_, daemonOptions) {}
    // How the test sink keeps time: at a sound card's short pace (a recorder keeps it there), or
    // rendering up to two seconds ahead, as a null sink does by itself.
    enum class Pace { short_, rendersAhead };
    PulseSession(Pace pace, const std::string& daemonOptions);
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    pid_t daemonPid() const;

    // Plays a sine tone (both channels, amplitude 0.5) through paplay until the player goes.
    std::unique_ptr<Subprocess> play(double frequency);
    // That tone as a two-channel float32 WAV file in the session's folder, made once.
    std::string toneFile(double frequency) const;
    // pactl's answer to the arguments ("" when it failed).
    std::string pactl(const std::vector<std::string>& arguments) const;

  private:
    std::string dir_;
    std::string error_;
    std::vector<std::pair<std::string, std::optional<std::string>>> previousEnvironment_;
};

// Waits up to `timeout` until the PulseAudio server of this process's environment has an uncorked
// sink input of the process (a new stream runs a moment after it appears); true when it has.
bool waitUntilPlaying(pid_t pid, std::chrono::milliseconds timeout);

// The index of a sink input of the process on that server, or -1.
long sinkInputOf(pid_t pid);

// What reaches a sink (its monitor, through parec), as stereo float32 at 48000 Hz, from
// construction on.
class PulseSinkRecorder {
  public:
    explicit PulseSinkRecorder(const std::string& sink = "tavrin-test-sink");
    // Waits up to `timeout` until the tone is audible (or, with `audible` false, silent) over a
    // quarter of a second.
    bool waitFor(double frequency, bool audible, std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<Subprocess> recorder_;
};

}  // namespace tavrin::testing
