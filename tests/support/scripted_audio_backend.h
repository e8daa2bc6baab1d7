#pragma once

// A backend that a test scripts, under the simulated audio system: processes by PID (playing or
// not, with a bundle identifier or none) and captures whose aliveness and blocks follow a device
// script. BackendAudioHardware serves the audio hardware interface over it, so the engine's tests
// run on the interface's real bookkeeping.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_backend.h"
#include "support/block_feed.h"
#include "support/device_script.h"

namespace tavrin::testing {

class ScriptedAudioBackend : public AudioBackend {
  public:
    // A PID added again replaces what was known of it.
    void addProcess(pid_t pid, bool playing, std::optional<std::string> bundleId);
    void setPlaying(pid_t pid, bool playing);
    void setBundleId(pid_t pid, std::optional<std::string> bundleId);
    void removeProcess(pid_t pid);
    // A client whose process cannot be told (its PID is ignored).
    void addClientWithoutProcess(BackendProcess client);

    // How captures opened from now on behave. The script's format gives the backend's sample rate;
    // its blocks hold interleaved float32 with the capture's channels (data blocks only), and its
    // Nth isAlive() check is the one that first answers true.
    void setCaptureScript(const DeviceScript& script);
    // The I/O thread of the open capture with this UID; null when none is open.
    std::shared_ptr<BlockFeed> feed(const std::string& uid) const;

    Expected<void, BackendError> connect() override { return {}; }
    std::uint32_t sampleRate() const override;
    Expected<std::vector<pid_t>, BackendError> processes() override;
    Expected<BackendProcess, BackendError> describe(pid_t pid) override;
    Expected<std::vector<BackendProcess>, BackendError> clientsWithoutProcess() override;
    Expected<std::unique_ptr<BackendCapture>, BackendError> openCapture(
        const CaptureRequest& request) override;

  private:
    mutable std::mutex mutex_;
    std::map<pid_t, BackendProcess> processes_;
    std::vector<BackendProcess> clientsWithoutProcess_;
    DeviceScript script_;
    std::map<std::string, std::weak_ptr<BlockFeed>> feeds_;
};

}  // namespace tavrin::testing
