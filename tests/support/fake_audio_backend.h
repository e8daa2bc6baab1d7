#pragma once

// A fake audio system behind the narrow backend interface: players that play sine tones, speakers
// that carry every player nobody muted, captures that mix the selected players' tones in real time,
// and a server that can be lost. The backend conformance suite holds it to the same behaviours as
// the real backends.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/audio_backend.h"

namespace tavrin::testing {

class FakeAudioCapture;

class FakeAudioSystem {
  public:
    static constexpr std::uint32_t kRate = 48000;

    // A player of a sine tone at `frequency` (amplitude 0.5), with a PID of its own.
    pid_t addPlayer(double frequency, const std::string& name = "player");
    void removePlayer(pid_t pid);
    // The server goes: every capture ends once it has delivered what it holds, every call fails.
    void loseServer();

    // Whether the speakers carry the tone at `frequency` now (a player of it that nobody muted).
    bool speakersCarry(double frequency) const;

  private:
    friend class FakeAudioBackend;
    friend class FakeAudioCapture;

    struct Player {
        double frequency = 0;
        std::string name;
        int mutedBy = 0;  // captures that took it off the speakers
    };

    bool selected(const CaptureSelection& selection, pid_t pid) const;

    mutable std::mutex mutex_;
    bool up_ = true;
    pid_t nextPid_ = 50000;
    std::map<pid_t, Player> players_;
    std::set<FakeAudioCapture*> captures_;
};

class FakeAudioBackend : public AudioBackend {
  public:
    explicit FakeAudioBackend(FakeAudioSystem& system) : system_(system) {}

    Expected<void, BackendError> connect() override;
    std::uint32_t sampleRate() const override { return FakeAudioSystem::kRate; }
    Expected<std::vector<pid_t>, BackendError> processes() override;
    Expected<BackendProcess, BackendError> describe(pid_t pid) override;
    Expected<std::vector<BackendProcess>, BackendError> clientsWithoutProcess() override;
    Expected<std::unique_ptr<BackendCapture>, BackendError> openCapture(
        const CaptureRequest& request) override;

  private:
    FakeAudioSystem& system_;
};

// A capture of the fake system: a thread that mixes the selected players' tones, one buffer per
// buffer's duration, and hands them to the callback while started.
class FakeAudioCapture : public BackendCapture {
  public:
    FakeAudioCapture(FakeAudioSystem& system, CaptureRequest request);
    ~FakeAudioCapture() override;
    FakeAudioCapture(const FakeAudioCapture&) = delete;
    FakeAudioCapture& operator=(const FakeAudioCapture&) = delete;

    void setBufferFrames(std::uint32_t frames) override { bufferFrames_ = frames == 0 ? 1 : frames; }
    std::uint32_t bufferFrames() const override { return bufferFrames_; }
    bool isAlive() const override { return !ended_.load(); }
    void start(CaptureCallback callback, void* context) override;
    void stop() override;

  private:
    friend class FakeAudioSystem;

    void run();
    void end() { lost_ = true; }

    FakeAudioSystem& system_;
    CaptureRequest request_;
    std::atomic<std::uint32_t> bufferFrames_{FakeAudioSystem::kRate / 50};
    std::atomic<bool> lost_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> quit_{false};

    std::mutex callbackMutex_;  // held while the callback runs
    CaptureCallback callback_ = nullptr;
    void* context_ = nullptr;
    double sampleTime_ = 0;
    std::thread thread_;
};

}  // namespace tavrin::testing
