#pragma once

// Stateless operations on stream formats: waiting for a fresh aggregate device to come alive and
// reading its input format, turning a format into the metadata record the host sees, and logging a
// format.

#include <functional>
#include <optional>
#include <string>

#include "core/audio_hardware.h"
#include "core/tavrin_error.h"
#include "output/audio_stream_metadata.h"
#include "util/expected.h"

namespace tavrin::AudioFormatManager {

// Blocks the calling thread for the given number of seconds.
using Sleep = std::function<void(double seconds)>;
void sleepSeconds(double seconds);

constexpr int kReadinessChecks = 20;
constexpr double kReadinessInterval = 0.1;
constexpr double kReadinessTimeout = 2.0;
constexpr int kFormatReadAttempts = 3;
constexpr double kFormatReadInterval = 0.02;

// Waits until the device answers as alive (at most 20 checks 0.1 s apart; a device that never does
// is read all the same), then reads its input stream format, trying 3 times 0.02 s apart. Fails with
// deviceFormatUnavailable(deviceID) when the third read fails. `sleep` stands in for the pauses.
Expected<hal::AudioStreamBasicDescription, TavrinError> getDeviceFormat(hal::AudioHardware& hardware,
                                                                        hal::AudioObjectID deviceID,
                                                                        const Sleep& sleep = sleepSeconds);

// The input an aggregate device takes beside its tap, as the device names it (empty texts while
// it is missing).
struct InputDevice {
    std::string name;
    std::string uid;
    // The echo canceller that runs on it; none when its echo is not removed.
    std::optional<std::string> echoCanceller{};
};

// The input the device takes, if it takes one.
std::optional<InputDevice> getInputDevice(hal::AudioHardware& hardware, hal::AudioObjectID deviceID);

// The record announced to the host: the float flag alone decides between "pcm_f32le" and "pcm_s16le".
// With an input, the last channel of each frame is its track, the others the system audio's; the
// input's name and UID are the device keys when known, and its echo canceller is named when one runs.
AudioStreamMetadata createMetadata(const hal::AudioStreamBasicDescription& format,
                                   const std::optional<InputDevice>& input = std::nullopt);

// One debug line describing the format.
void logFormatInfo(const hal::AudioStreamBasicDescription& format);

}  // namespace tavrin::AudioFormatManager
