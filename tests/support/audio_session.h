#pragma once

// A private PipeWire session for tests that need real audio (scripts/audio-session), tone players
// and a recorder of what reaches the speakers (the null sink's monitor). Every test that plays or
// records has a session of its own: tests run side by side without hearing each other, and one
// that kills its server or session manager, moves streams or leaves state behind upsets no other.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"

namespace tavrin::testing {

// The kinds of audio client a test can play through: native PipeWire (pw-play), the Pulse API
// (paplay through pipewire-pulse) and ALSA (aplay through the pipewire ALSA plugin).
enum class Player { pwPlay, paplay, aplay };
const char* playerName(Player player);

class AudioSession {
  public:
    // Starts a session of its own with scripts/audio-session. This process's environment points at
    // it until it goes, then back, so that children and in-process clients reach it.
    AudioSession();
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

    // Plays a sine tone (both channels) with pw-play until the player is destroyed; the extra
    // arguments go to the player before the file.
    std::unique_ptr<Subprocess> play(double frequency, double amplitude = 0.5,
                                     const std::vector<std::string>& extraArguments = {});
    // Plays the same tone through the given kind of client.
    std::unique_ptr<Subprocess> playWith(Player player, double frequency, double amplitude = 0.5,
                                         const std::vector<std::string>& extraArguments = {});
    // Plays a sound file through the given kind of client until the player is destroyed.
    std::unique_ptr<Subprocess> playFile(Player player, const std::string& path,
                                         const std::vector<std::string>& extraArguments = {}) const;
    // A two-channel float32 WAV file of a sine tone in the session's folder, made once.
    std::string toneFile(double frequency, double amplitude);

    // The PID of the session's daemon with this command name ("pipewire", "wireplumber"), or -1.
    pid_t daemonPid(const std::string& name) const;
    // Waits until a node whose name contains `name` exists (true) or the timeout passes.
    bool waitForNode(const std::string& name, std::chrono::milliseconds timeout) const;

    // Starts recording the default sink's monitor as interleaved stereo float32 at 48000 Hz.
    std::unique_ptr<Subprocess> recordSpeakers() const;

    // The graph as pw-dump prints it.
    std::string dump() const;
    // Whether the session manager is WirePlumber 0.4 (0.5 comes with PipeWire 1.x).
    bool sessionManagerIs04() const;

  private:
    std::string dir_;
    std::string error_;
    // What a private session replaced in this process's environment (nullopt: it was unset).
    std::vector<std::pair<std::string, std::optional<std::string>>> previousEnvironment_;
};

// A tone played at 0.4 or 0.5 that arrives counts as audible above this level (the margin is wide
// because a loaded machine's recorder dropouts pull the median level down); silence stays below the
// other.
inline constexpr double kAudibleLevel = 0.15;
inline constexpr double kSilentLevel = 0.01;

// What reaches the speakers (the test sink's monitor), recorded from construction on.
class SpeakerRecorder {
  public:
    explicit SpeakerRecorder(const AudioSession& session);
    // Where what arrives from now on begins in the recording.
    std::size_t mark();
    // The left channel from `from` (a mark) for `duration`, once it has arrived.
    std::vector<float> left(std::size_t from, std::chrono::milliseconds duration);
    // The left channel of the next `duration`.
    std::vector<float> next(std::chrono::milliseconds duration) { return left(mark(), duration); }
    // Waits up to `timeout` until the tone at `frequency` is audible (or, with `audible` false,
    // silent) on the speakers over a quarter of a second; true when it was.
    bool waitFor(double frequency, bool audible, std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<Subprocess> recorder_;
};

// Moves a Pulse client's sink input to `sink` with pactl move-sink-input, as a user would, and again
// when the server did not carry the move out: pipewire-pulse on a loaded machine sometimes
// acknowledges a move and writes nothing for it, with no capture running at all
// (scripts/platform-faults/pactl-move). A move it carries out shows in the "default" metadata as a
// target key of the stream that names something other than a mute sink of tavrin's: a user's move
// that tavrin took back later still counts as carried out. Returns how many tries it took, or
// nullopt when pactl failed or no try was carried out.
std::optional<int> pactlMove(int sinkInput, const std::string& sink, int tries = 4);

// The mono float32 samples that arrive on a capture's standard output during `duration`, after
// what arrives during `settle` is left out.
std::vector<float> samplesDuring(Subprocess& capture, std::chrono::milliseconds duration,
                                 std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// Little-endian float32 or int16 samples from raw bytes.
std::vector<float> floatSamples(const std::string& bytes, std::size_t offset = 0);
std::vector<float> int16Samples(const std::string& bytes, std::size_t offset = 0);

// One channel of interleaved samples.
std::vector<float> channel(const std::vector<float>& interleaved, int channels, int index);

// The amplitude of the sine at `frequency` in the samples (Goertzel), about 1.0 for a full-scale tone.
double toneAmplitude(const std::vector<float>& samples, double sampleRate, double frequency);
// The typical level of that sine: the median of its amplitude over 50 ms blocks, so that a short
// dropout of a recorder does not count against it.
double toneLevel(const std::vector<float>& samples, double sampleRate, double frequency);
// The longest stretch, in milliseconds, of 20 ms blocks whose level is below `threshold`: a
// recorder's occasional dropout on a busy machine is one block, a stalled graph is seconds.
double longestGapMs(const std::vector<float>& samples, double sampleRate, double threshold);
double peak(const std::vector<float>& samples);
double rms(const std::vector<float>& samples);

}  // namespace tavrin::testing
