/*
 * Puts two questions to the audio hardware: which process objects stand for a list of PIDs, and
 * whether a device still answers as alive. Neither function keeps state between calls. Both start
 * their result variable at a value that counts as failure and accept an answer only when status
 * and value agree. The translation reports failures through its Expected result, while the device
 * check folds them into false.
 */
#include "core/audio_object_utils.h"

#include <string>

#include "core/failure_reason.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

Expected<std::vector<hal::AudioObjectID>, TavrinError> translatePIDsToProcessObjects(
    hal::AudioHardware& hardware, std::span<const std::int32_t> pids) {
    std::vector<hal::AudioObjectID> objects;
    std::vector<std::int32_t> failed;
    const hal::AudioObjectPropertyAddress address{hal::kAudioHardwarePropertyTranslatePIDToProcessObject,
                                                  hal::kAudioObjectPropertyScopeGlobal,
                                                  hal::kAudioObjectPropertyElementMain};
    for (const std::int32_t pid : pids) {
        // Declared afresh for each PID, so an object found for the previous PID cannot be mistaken
        // for this one's.
        hal::AudioObjectID object = hal::kAudioObjectUnknown;
        std::uint32_t size = sizeof(object);
        const hal::OSStatus status = hardware.AudioObjectGetPropertyData(
            hal::kAudioObjectSystemObject, address, sizeof(pid), &pid, &size, &object);
        // A good status alone is not enough: an object that is still, or again, unknown counts as
        // a failed translation too.
        if (status == hal::kAudioHardwareNoError && object != hal::kAudioObjectUnknown) {
            objects.push_back(object);
            logger()->debug("Translated PID to process object",
                            {{"pid", std::to_string(pid)}, {"process_object", std::to_string(object)}});
        } else {
            failed.push_back(pid);
            LogContext context{{"pid", std::to_string(pid)}};
            const LogContext statusKeys = statusContext(status);
            context.insert(context.end(), statusKeys.begin(), statusKeys.end());
            logger()->debug("Failed to translate PID to process object", context);
        }
    }
    // One failure discards the whole result. With PIDs 10, 20 and 30 where only 20 fails, the
    // caller gets an error carrying 20 and not the objects of 10 and 30, so a partial list cannot
    // pass for a full one.
    if (!failed.empty()) {
        return unexpected(TavrinError::pidTranslationFailed(std::move(failed)));
    }
    return objects;
}

bool isAudioDeviceValid(hal::AudioHardware& hardware, hal::AudioObjectID deviceID) {
    const hal::AudioObjectPropertyAddress address{hal::kAudioDevicePropertyDeviceIsAlive,
                                                  hal::kAudioObjectPropertyScopeGlobal,
                                                  hal::kAudioObjectPropertyElementMain};
    // Starts at 0 so that a read that writes nothing gives false and the log line below still
    // prints a defined value.
    std::uint32_t isAlive = 0;
    std::uint32_t size = sizeof(isAlive);
    const hal::OSStatus status =
        hardware.AudioObjectGetPropertyData(deviceID, address, 0, nullptr, &size, &isAlive);
    const bool valid = status == hal::kAudioHardwareNoError && isAlive == 1;
    logger()->debug("Checked device validity", {{"device_id", std::to_string(deviceID)},
                                                {"status", std::to_string(status)},
                                                {"is_alive", std::to_string(isAlive)},
                                                {"valid", formatBool(valid)}});
    return valid;
}

}  // namespace tavrin
