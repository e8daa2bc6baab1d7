#pragma once

// The capture settings record, the capture command that runs on it, and the errors that end it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/audio_hardware.h"
#include "core/tavrin_error.h"
#include "util/expected.h"

namespace tavrin {

// The front end's own error: the capture command has already logged its reason.
enum class ExitCode { failure };

// What ends a capture run unsuccessfully.
using RunError = std::variant<ExitCode, TavrinError>;

// The plain description printed after "Error: ".
std::string describe(const RunError& error);

// Where a capture run sends its audio, and what stands in for its pauses (tests run captures in
// the test process, on a simulated audio system, writing to a pipe).
struct RunOptions {
    int outputFd = 1;
    // Pauses while the device comes alive; empty sleeps for real.
    std::function<void(double seconds)> sleep;
};

struct Tavrin {
    std::vector<std::int32_t> includeProcesses;
    std::vector<std::int32_t> excludeProcesses;
    // Applications by bundle identifier (the process list's bundleId): every process of theirs,
    // present and future.
    std::vector<std::string> includeApps;
    std::vector<std::string> excludeApps;
    // Leaves out the program that started tavrin, every process it starts (now or later), and every
    // process of its Flatpak or Snap; only with an exclusive selection.
    bool excludeHost = false;
    bool mute = false;
    bool stereo = false;
    // Each frame carries one more channel after the system audio's: the microphone, the default
    // input unless `microphoneDevice` names one.
    bool microphone = false;
    std::optional<std::string> microphoneDevice;
    // The speakers' echo removed from the microphone's channel (only with the microphone).
    bool echoCancel = false;
    std::optional<double> sampleRate;
    double chunkDuration = 0.2;
    // How long a capture that lost its audio server waits for one to answer before it ends, in
    // seconds; 0 ends it with the server.
    double serverWait = 10.0;

    // The capture command: sets up the tap on `hardware`, streams audio to `options.outputFd` until
    // SIGINT or SIGTERM, then shuts down in order and returns. A device that stops being alive
    // (the audio server went away) ends the capture the same way, but as a failure. Failures are
    // logged where they happen; the ones detected here end with ExitCode::failure, the recorder's
    // with its own error.
    Expected<void, RunError> run(hal::AudioHardware& hardware, const RunOptions& options = {}) const;

    friend bool operator==(const Tavrin&, const Tavrin&) = default;
};

}  // namespace tavrin
