#pragma once

// The one fake audio system behind the narrow backend interface, which the backend conformance
// suite holds to the same behaviours as the real backends and under which the engine's tests run
// (the simulated audio system serves the audio hardware interface over it).
//
// Its processes are players of sine tones, or processes a test describes by PID (playing or not,
// with a bundle identifier or none). Speakers carry every player that nobody muted. A capture mixes
// the selected players' tones in real time; once a test sets a capture script, the captures opened
// from then on hand on the script's blocks instead and turn alive at the script's check. The server
// can be lost, and held: a held server answers no question until it is let go, as one that answers
// slowly.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/audio_backend.h"
#include "support/block_feed.h"
#include "support/device_script.h"

namespace tavrin::testing {

class FakeAudioCapture;

class FakeAudioSystem {
  public:
    static constexpr std::uint32_t kRate = kDefaultSampleRate;

    // A player of a sine tone at `frequency` (amplitude 0.5), with a PID of its own.
    pid_t addPlayer(double frequency, const std::string& name = "player");
    // A process that plays nothing audible, by a PID the test chooses; added again, it replaces
    // what was known of it.
    void addProcess(pid_t pid, bool playing, std::optional<std::string> bundleId);
    void setPlaying(pid_t pid, bool playing);
    void setBundleId(pid_t pid, std::optional<std::string> bundleId);
    void removeProcess(pid_t pid);

    // An input device that hears a sine tone at `frequency` (amplitude 0.5); the first one added
    // is the default until another is made it.
    void addMicrophone(const std::string& id, const std::string& name, double frequency);
    void setDefaultMicrophone(const std::string& id);
    void removeMicrophone(const std::string& id);
    // The echo canceller a capture that asks for one runs on its microphone (its channel is left
    // as it is).
    static constexpr const char* kEchoCanceller = "fake-canceller";

    // The server goes: every capture ends once it has delivered what it holds, every call fails.
    void loseServer();
    // From holdServer() until releaseServer(), every question to the server waits.
    void holdServer();
    void releaseServer();
    // Backend calls waiting for the held server now.
    int waitingCalls() const;

    // How captures opened from now on behave: the script's format gives the sample rate; its
    // blocks hold interleaved float32 with the capture's channels (data blocks only), and its Nth
    // isAlive() check is the one that first answers true.
    void setCaptureScript(const DeviceScript& script);
    // Captures opened from now on are refused, as a server refuses a stream or a link, with these
    // words; an empty reason lets them open again.
    void refuseCaptures(std::string reason);
    // The I/O thread of the open scripted capture with this UID; null when none is open.
    std::shared_ptr<BlockFeed> feed(const std::string& uid) const;
    std::uint32_t rate() const;

    // Whether the speakers carry the tone at `frequency` now (a player of it that nobody muted).
    bool speakersCarry(double frequency) const;

  private:
    friend class FakeAudioBackend;
    friend class FakeAudioCapture;

    struct Process {
        double frequency = 0;  // 0: nothing audible
        std::string name;
        bool playing = true;
        std::optional<std::string> bundleId;
        int mutedBy = 0;  // captures that took it off the speakers
    };

    struct Microphone {
        std::string name;
        double frequency = 0;
    };

    bool selected(const CaptureSelection& selection, pid_t pid) const;
    // The input a request's microphone is now, if it is there. Under `mutex_`.
    const Microphone* microphoneFor(const MicrophoneRequest& request, std::string* id) const;
    // Waits while the server is held; then whether it is up. Under `lock`.
    bool answers(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool up_ = true;
    bool held_ = false;
    int waiting_ = 0;
    pid_t nextPid_ = 50000;
    std::map<pid_t, Process> processes_;
    std::map<std::string, Microphone> microphones_;
    std::string defaultMicrophone_;
    std::set<FakeAudioCapture*> captures_;
    std::optional<DeviceScript> script_;
    std::string refusal_;
    std::map<std::string, std::weak_ptr<BlockFeed>> feeds_;
};

class FakeAudioBackend : public AudioBackend {
  public:
    explicit FakeAudioBackend(FakeAudioSystem& system) : system_(system) {}

    Expected<void, Error> connect() override;
    std::uint32_t sampleRate() const override { return system_.rate(); }
    Expected<std::vector<pid_t>, Error> processes() override;
    Expected<BackendProcess, Error> describe(pid_t pid) override;
    Expected<std::vector<BackendProcess>, Error> clientsWithoutProcess() override;
    Expected<std::vector<BackendMicrophone>, Error> microphones() override;
    Expected<std::unique_ptr<BackendCapture>, Error> openCapture(const CaptureRequest& request) override;

  private:
    FakeAudioSystem& system_;
};

// A capture of the fake system: a thread that mixes the selected players' tones (and, after them,
// the microphone's, when it takes one), one buffer per buffer's duration, or the I/O thread of a script;
// either hands its buffers to the callback while started.
class FakeAudioCapture : public BackendCapture {
  public:
    FakeAudioCapture(FakeAudioSystem& system, CaptureRequest request, std::optional<DeviceScript> script);
    ~FakeAudioCapture() override;
    FakeAudioCapture(const FakeAudioCapture&) = delete;
    FakeAudioCapture& operator=(const FakeAudioCapture&) = delete;

    void setBufferFrames(std::uint32_t frames) override { bufferFrames_ = frames == 0 ? 1 : frames; }
    std::uint32_t bufferFrames() const override { return bufferFrames_; }
    void setHostRate(std::uint32_t rate) override { hostRate_ = rate; }
    std::uint32_t hostRate() const { return hostRate_; }
    std::optional<MicrophoneInfo> microphone() const override;
    bool isAlive() const override;
    void start(CaptureCallback callback, void* context) override;
    void stop() override;

    const std::shared_ptr<BlockFeed>& feed() const { return feed_; }

  private:
    friend class FakeAudioSystem;

    void run();
    // On the feed's thread, which holds the feed's lock.
    void hand(const IOBlock& block);
    void end() { lost_ = true; }

    FakeAudioSystem& system_;
    const CaptureRequest request_;
    const std::uint32_t systemChannels_;
    const std::uint32_t channels_;  // the system's, and the microphone's after them
    const std::optional<DeviceScript> script_;
    std::atomic<std::uint32_t> bufferFrames_;
    std::atomic<std::uint32_t> hostRate_{0};
    mutable std::atomic<unsigned> aliveChecks_{0};
    std::atomic<bool> lost_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> quit_{false};

    std::mutex callbackMutex_;  // held while the tone thread calls the callback
    CaptureCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::thread thread_;               // the tones
    std::shared_ptr<BlockFeed> feed_;  // or the script's blocks; last: it stops before the rest goes
};

}  // namespace tavrin::testing
