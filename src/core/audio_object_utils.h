#pragma once

// Single property reads on the audio hardware that the tap set-up and the readiness wait share.
// Every answer is logged at debug level.

#include <cstdint>
#include <span>
#include <vector>

#include "core/audio_hardware.h"
#include "core/tavrin_error.h"
#include "util/expected.h"

namespace tavrin {

// The address of a property on the object as a whole (global scope, main element).
constexpr hal::AudioObjectPropertyAddress globalAddress(hal::AudioObjectPropertySelector selector) {
    return {selector, hal::kAudioObjectPropertyScopeGlobal, hal::kAudioObjectPropertyElementMain};
}

// The process objects of the given PIDs, in order, duplicates included. Every PID is tried; when
// any has no process object the result is pidTranslationFailed with all such PIDs in order.
// An empty list gives an empty list without asking the hardware.
Expected<std::vector<hal::AudioObjectID>, TavrinError> translatePIDsToProcessObjects(
    hal::AudioHardware& hardware, std::span<const std::int32_t> pids);

// True when the device answers 'livn' with exactly 1; any failure reads as false.
bool isAudioDeviceValid(hal::AudioHardware& hardware, hal::AudioObjectID deviceID);

}  // namespace tavrin
