/*
 * Polls a device until it is alive, reads its stream format with retries, looks up the input it
 * takes and turns both results into the metadata record. Nothing is kept between calls: the
 * hardware and the pause function are passed in. createMetadata() takes what getDeviceFormat() and
 * getInputDevice() return, so those two come first. A device that never reports alive is only
 * logged; the format read alone decides whether getDeviceFormat() fails.
 */
#include "core/audio_format_manager.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/audio_object_utils.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin::AudioFormatManager {

namespace {

// True when the device answered as alive before the checks ran out.
bool waitUntilReady(hal::AudioHardware& hardware, hal::AudioObjectID deviceID, const Sleep& sleep) {
    const std::string device = std::to_string(deviceID);
    logger()->debug("Waiting for audio device to become ready", {{"device_id", device}});
    // Starts at 1 because the first query runs before the loop and costs no pause. A device that
    // never answers gets 20 queries with 19 pauses, about 1.9 seconds of sleeping. The count ends
    // the wait, not a clock, so a different wait means changing kReadinessChecks or
    // kReadinessInterval; kReadinessTimeout only feeds the log line.
    int checks = 1;
    bool ready = isAudioDeviceValid(hardware, deviceID);
    while (!ready && checks < kReadinessChecks) {
        logger()->info("------- not ready; retrying...");
        sleep(kReadinessInterval);
        ready = isAudioDeviceValid(hardware, deviceID);
        ++checks;
    }
    if (ready) {
        logger()->debug("Audio device is ready", {{"device_id", device}, {"polls", std::to_string(checks)}});
    } else {
        logger()->info("Device did not become ready within timeout, proceeding anyway",
                       {{"device_id", device}, {"timeout_seconds", formatDouble(kReadinessTimeout)}});
    }
    return ready;
}

}  // namespace

void sleepSeconds(double seconds) {
    // A floating-point duration keeps fractions of a second, so 0.02 pauses for 20 milliseconds.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Expected<hal::AudioStreamBasicDescription, TavrinError> getDeviceFormat(hal::AudioHardware& hardware,
                                                                        hal::AudioObjectID deviceID,
                                                                        const Sleep& sleep) {
    // Kept for the error record alone, where it tells a device that never came alive from one that
    // did but gave no format.
    const bool wasReady = waitUntilReady(hardware, deviceID, sleep);

    const hal::AudioObjectPropertyAddress address{hal::kAudioDevicePropertyStreamFormat,
                                                  hal::kAudioObjectPropertyScopeInput,
                                                  hal::kAudioObjectPropertyElementMain};
    for (int attempt = 1;; ++attempt) {
        // The record and the size are set afresh for each attempt, because the call uses the size
        // both as the buffer's length and as its result.
        hal::AudioStreamBasicDescription format{};
        std::uint32_t size = sizeof(format);
        const hal::OSStatus status =
            hardware.AudioObjectGetPropertyData(deviceID, address, 0, nullptr, &size, &format);
        if (status == hal::kAudioHardwareNoError) {
            logger()->debug("Successfully retrieved device format", {{"attempt", std::to_string(attempt)}});
            return format;
        }
        logger()->info("------- Failed to get stream format after device ready check, retrying...",
                       {{"attempt", std::to_string(attempt)},
                        {"max_retries", std::to_string(kFormatReadAttempts)},
                        {"status", std::to_string(status)},
                        {"device_id", std::to_string(deviceID)}});
        // Leaves before the pause, so three failed reads sleep only twice, 0.04 seconds in all.
        if (attempt >= kFormatReadAttempts) {
            break;
        }
        sleep(kFormatReadInterval);
    }
    logger()->error("Failed to get device format after device readiness check and retries",
                    {{"device_id", std::to_string(deviceID)}, {"device_was_ready", formatBool(wasReady)}});
    return unexpected(TavrinError::deviceFormatUnavailable(deviceID));
}

std::optional<InputDevice> getInputDevice(hal::AudioHardware& hardware, hal::AudioObjectID deviceID) {
    // Reads one text property in the input scope; any failing status becomes an empty optional.
    // The AudioString lets go of its text when the lambda returns, so the result is a copy.
    auto read = [&](hal::AudioObjectPropertySelector selector) -> std::optional<std::string> {
        const hal::AudioObjectPropertyAddress address{selector, hal::kAudioObjectPropertyScopeInput,
                                                      hal::kAudioObjectPropertyElementMain};
        hal::AudioString text;
        std::uint32_t size = sizeof(text);
        if (hardware.AudioObjectGetPropertyData(deviceID, address, 0, nullptr, &size, &text) !=
            hal::kAudioHardwareNoError) {
            return std::nullopt;
        }
        return text.str();
    };
    // The UID decides whether there is an input at all, since the property is unknown on a device
    // without one.
    std::optional<std::string> uid = read(hal::kAudioDevicePropertyDeviceUID);
    if (!uid) {
        return std::nullopt;
    }
    // The other two reads may fail without losing the input: a missing name becomes an empty text,
    // and a missing canceller stays empty to mean that none runs.
    return InputDevice{read(hal::kAudioObjectPropertyName).value_or(""), std::move(*uid),
                       read(hal::kAudioDevicePropertyEchoCanceller)};
}

AudioStreamMetadata createMetadata(const hal::AudioStreamBasicDescription& format,
                                   const std::optional<InputDevice>& input) {
    const bool isFloat = (format.mFormatFlags & hal::kAudioFormatFlagIsFloat) != 0;
    AudioStreamMetadata metadata;
    metadata.sampleRate = format.mSampleRate;
    metadata.channelsPerFrame = format.mChannelsPerFrame;
    metadata.bitsPerChannel = format.mBitsPerChannel;
    metadata.isFloat = isFloat;
    metadata.captureMode = kAudioCaptureMode;
    metadata.deviceName = std::nullopt;
    metadata.deviceUID = std::nullopt;
    metadata.encoding = isFloat ? "pcm_f32le" : "pcm_s16le";
    // With a single channel none would be left for the system audio, so the input is ignored and
    // the record stays a plain one. The check also protects the unsigned subtraction below, which
    // would wrap for 0 channels.
    if (input && format.mChannelsPerFrame >= 2) {
        metadata.captureMode = kAudioAndMicrophoneCaptureMode;
        // The tracks follow the channel order within a frame: 3 channels give two system tracks
        // and then the microphone.
        metadata.channelTracks.assign(format.mChannelsPerFrame - 1, kSystemTrack);
        metadata.channelTracks.emplace_back(kMicrophoneTrack);
        // An empty name or UID leaves its field unset, so the record does not carry a blank text
        // as if it were known.
        if (!input->name.empty()) {
            metadata.deviceName = input->name;
        }
        if (!input->uid.empty()) {
            metadata.deviceUID = input->uid;
        }
        metadata.echoCancel = input->echoCanceller;
    }
    return metadata;
}

void logFormatInfo(const hal::AudioStreamBasicDescription& format) {
    // The text needs 11 bytes: the prefix, eight digits and the terminator. Packed float shows as
    // 0x00000009.
    char flags[16];
    std::snprintf(flags, sizeof(flags), "0x%08x", format.mFormatFlags);
    // The format ID is logged in decimal, so linear PCM ('lpcm') appears as 1819304813.
    logger()->debug("Using device's native format",
                    {{"channels", std::to_string(format.mChannelsPerFrame)},
                     {"sample_rate", formatDouble(format.mSampleRate)},
                     {"bits_per_channel", std::to_string(format.mBitsPerChannel)},
                     {"format_id", std::to_string(format.mFormatID)},
                     {"format_flags", flags},
                     {"bytes_per_frame", std::to_string(format.mBytesPerFrame)}});
}

}  // namespace tavrin::AudioFormatManager
