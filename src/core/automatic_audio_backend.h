#pragma once

// The audio backend tavrin uses when none is forced: on first use it asks the table of backends
// (see chooseBackend) and keeps the one chosen for the run. Until a server answers every call
// fails with the reason, the first failure is logged once, and the table is asked again a moment
// later (a watch finds a server that starts later). A chosen backend that lost its server, with
// nothing capturing through it, is given up at the next connect(): the table is asked again, so
// that a capture that waits for its server takes a server of the other kind that answers instead.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "core/audio_backend.h"
#include "core/audio_backend_table.h"
#include "core/reconnect_throttle.h"

namespace tavrin {

class AutomaticAudioBackend : public AudioBackend {
  public:
    using Clock = ReconnectThrottle::Clock;

    explicit AutomaticAudioBackend(AudioBackendTable table,
                                   std::function<Clock::time_point()> clock = &Clock::now);

    Expected<void, Error> connect() override;
    std::uint32_t sampleRate() const override;
    Expected<std::vector<pid_t>, Error> processes() override;
    Expected<BackendProcess, Error> describe(pid_t pid) override;
    Expected<std::vector<BackendProcess>, Error> clientsWithoutProcess() override;
    Expected<std::vector<BackendMicrophone>, Error> microphones() override;
    Expected<std::unique_ptr<BackendCapture>, Error> openCapture(const CaptureRequest& request) override;

  private:
    // The chosen backend, choosing it when the throttle allows; null while none answers.
    AudioBackend* chosen();
    Error noServer() const;

    AudioBackendTable table_;
    std::function<Clock::time_point()> clock_;
    ReconnectThrottle retry_;
    std::unique_ptr<AudioBackend> chosen_;
    // The captures open through the chosen backend, which keep it chosen.
    std::atomic<int> openCaptures_{0};
};

// The backend for a run: the table's entry that `forced` names (TAVRIN_AUDIO_BACKEND), or the
// automatic choice when it is empty. A name no entry has is logged, and the choice is automatic.
std::unique_ptr<AudioBackend> selectAudioBackend(AudioBackendTable table, std::string_view forced);

}  // namespace tavrin
