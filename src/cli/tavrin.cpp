// The capture command: set-up, the main loop that waits for SIGINT or SIGTERM (or for the device to
// go away), and the shutdown.

#include "cli/tavrin.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/binary_audio_output_handler.h"
#include "cli/stop_request.h"
#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "core/tap_configuration.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

namespace {

constexpr double kLargestChunkDuration = 5.0;
// How often the loop asks whether the device is still alive; a stop request wakes it at once.
// Half a second keeps the idle loop cheap and still notices a lost device well within a second.
constexpr int kLoopSliceMs = 500;
// How long a stop waits for a host that does not read standard output; the rest of the shutdown
// fits in the second that remains of the two a stop may take.
constexpr std::chrono::milliseconds kStopWriteBudget{1000};
// After that, how long the device may still push queued audio into the writer (which counts what
// it drops) before the recorder closes.
constexpr std::chrono::milliseconds kStopBacklogBudget{300};

// True while the device answers 'livn' with 1. Asked every slice, so it logs nothing.
bool deviceIsAlive(hal::AudioHardware& hardware, hal::AudioObjectID device) {
    const hal::AudioObjectPropertyAddress address{hal::kAudioDevicePropertyDeviceIsAlive,
                                                  hal::kAudioObjectPropertyScopeGlobal,
                                                  hal::kAudioObjectPropertyElementMain};
    std::uint32_t alive = 0;
    std::uint32_t size = sizeof(alive);
    return hardware.AudioObjectGetPropertyData(device, address, 0, nullptr, &size, &alive) ==
               hal::kAudioHardwareNoError &&
           alive == 1;
}

// Waits in slices of 0.5 s until a stop is requested (returns the signal) or the device is no
// longer alive, for instance because the audio server went away (returns 0).
int waitForStopOrDeviceLoss(hal::AudioHardware& hardware, hal::AudioObjectID device) {
    int signal = stopRequest();
    while (signal == 0 && deviceIsAlive(hardware, device)) {
        signal = waitForStopRequest(kLoopSliceMs);
    }
    return signal;
}

const char* signalLine(int signal) {
    return signal == SIGINT ? "Received SIGINT, initiating graceful shutdown..."
                            : "Received SIGTERM, initiating graceful shutdown...";
}

}  // namespace

std::string describe(const RunError& error) {
    struct Describer {
        std::string operator()(ExitCode) const { return "failure"; }
        std::string operator()(const TavrinError& e) const { return e.description(); }
    };
    return std::visit(Describer{}, error);
}

Expected<void, RunError> Tavrin::run(hal::AudioHardware& hardware, const RunOptions& options) const {
    installStopHandlers();
    logger()->info("Starting Tavrin...");

    if (!(chunkDuration > 0.0 && chunkDuration <= kLargestChunkDuration)) {
        logger()->error("Invalid chunk duration", {{"chunk_duration", formatDouble(chunkDuration)},
                                                   {"valid_range", "0.0 < duration <= 5.0"}});
        return unexpected(ExitCode::failure);
    }

    // Included processes (or applications) alone are tapped; otherwise every process but the
    // excluded ones (all of them when none is excluded).
    const bool include = !includeProcesses.empty() || !includeApps.empty();
    const TapConfiguration configuration(include ? includeProcesses : excludeProcesses,
                                         mute ? TapMuteBehavior::muted : TapMuteBehavior::unmuted,
                                         /*isExclusive=*/!include, /*isMono=*/!stereo,
                                         include ? includeApps : excludeApps);

    auto tapManager = std::make_unique<AudioTapManager>(hardware);
    const std::optional<std::string> input =
        microphone ? std::optional<std::string>(microphoneDevice.value_or("")) : std::nullopt;
    if (auto setup = tapManager->setupAudioTap(configuration, input, echoCancel); !setup) {
        const TavrinError& error = setup.error();
        if (error.kind() == TavrinError::Kind::pidTranslationFailed) {
            logger()->error("Failed to translate process IDs to audio objects",
                            {{"failed_pids", joinNumbers(error.failedPids(), ", ")},
                             {"suggestion", "Check that the process IDs exist and are running"}});
        } else {
            logger()->error("Failed to setup audio tap", {{"error", error.description()}});
        }
        return unexpected(ExitCode::failure);
    }
    // A set-up that succeeded has its device.
    const auto deviceID = tapManager->getDeviceID();

    auto outputHandler = std::make_shared<BinaryAudioOutputHandler>(options.outputFd);
    auto created = options.sleep
                       ? AudioRecorder::create(hardware, *deviceID, outputHandler, sampleRate, chunkDuration,
                                               options.sleep)
                       : AudioRecorder::create(hardware, *deviceID, outputHandler, sampleRate, chunkDuration);
    if (!created) {
        return unexpected(std::move(created).error());
    }
    std::unique_ptr<AudioRecorder> recorder = std::move(created).value();
    if (auto started = recorder->startRecording(); !started) {
        return unexpected(std::move(started).error());
    }

    const int signal = waitForStopOrDeviceLoss(hardware, *deviceID);
    if (signal != 0) {
        logger()->info(signalLine(signal));
    } else {
        // The device has handed on everything it captured before it went.
        logger()->error("Audio device is no longer alive", {{"device_id", std::to_string(*deviceID)}});
    }
    logger()->info("Shutting down...");
    const auto writeDeadline = std::chrono::steady_clock::now() + kStopWriteBudget;
    outputHandler->stopWritingBy(writeDeadline);
    outputHandler->waitWhileBehind(writeDeadline + kStopBacklogBudget);
    recorder->stopRecording();

    // The tap manager goes first: it destroys the tap, then the aggregate device. Then this run's
    // hold on the writer; the writer itself goes with the recorder, which holds it too.
    tapManager.reset();
    outputHandler.reset();
    recorder.reset();
    if (signal == 0) {
        return unexpected(ExitCode::failure);
    }
    return {};
}

}  // namespace tavrin
