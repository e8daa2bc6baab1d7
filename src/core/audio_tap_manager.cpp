/*
 * Builds the pair of audio objects that a recorder reads system audio from, and takes them down
 * again. Set-up goes in a fixed order, because the last step needs the ids of the first two: it
 * makes the tap, makes the device, then writes the tap's UID into the device's tap list. Each id
 * is stored as soon as its step succeeds, so the destructor can undo a set-up that stopped
 * half-way. A failed create or set call is logged with its status and returned as the error of
 * that step.
 */
#include "core/audio_tap_manager.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/audio_object_utils.h"
#include "core/failure_reason.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

namespace {

// "[" + the texts joined by ", " + "]".
std::string bracketed(const std::vector<std::string>& texts) {
    std::string out = "[";
    // The separator goes before each text but the first: "a" and "b" give "[a, b]", and an empty
    // list gives "[]".
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out += (i == 0 ? "" : ", ") + texts[i];
    }
    return out + "]";
}

// A behavior without a case here is logged as its number, so an unexpected value stays visible
// instead of passing for one of the two names.
std::string muteText(std::int32_t behavior) {
    switch (behavior) {
        case hal::CATapDescription::unmuted:
            return std::string(TapMuteBehavior(TapMuteBehavior::unmuted).rawValue());
        case hal::CATapDescription::muted:
            return std::string(TapMuteBehavior(TapMuteBehavior::muted).rawValue());
        default:
            return std::to_string(behavior);
    }
}

// The rate without its fraction ("48000"); a value no integer can hold keeps its own text.
std::string truncatedRate(double sampleRate) {
    // "%.0f" alone rounds, so the fraction is cut first: 44100.9 becomes "44100", not "44101".
    // Very large values have more digits than the buffer holds; snprintf then cuts the text and
    // still ends it.
    char text[64];
    std::snprintf(text, sizeof(text), "%.0f", std::trunc(sampleRate));
    return text;
}

}  // namespace

AudioTapManager::AudioTapManager(hal::AudioHardware& hardware) : hardware_(hardware) {}

AudioTapManager::~AudioTapManager() {
    logger()->debug("Cleaning up audio tap manager");
    // The tap goes first: the device still lists it until then.
    if (tapID_) {
        hardware_.AudioHardwareDestroyProcessTap(*tapID_);
        tapID_.reset();
    }
    if (deviceID_) {
        hardware_.AudioHardwareDestroyAggregateDevice(*deviceID_);
        deviceID_.reset();
    }
}

Expected<void, TavrinError> AudioTapManager::setupAudioTap(const TapConfiguration& configuration,
                                                           const std::optional<std::string>& inputUID,
                                                           bool echoCancel) {
    logger()->debug("Setting up audio tap manager");

    auto tap = createSystemAudioTap(configuration);
    if (!tap) {
        return unexpected(std::move(tap).error());
    }
    // Stored before the device is made: if a later step fails, the destructor finds the tap here
    // and destroys it.
    tapID_ = *tap;

    auto device = createAggregateDevice(inputUID, echoCancel);
    if (!device) {
        return unexpected(std::move(device).error());
    }
    deviceID_ = *device;

    // Both ids are set by now, since the failures above have returned.
    if (auto added = addTapToAggregateDevice(*tapID_, *deviceID_); !added) {
        return added;
    }

    logger()->debug("Audio tap manager setup complete");
    return {};
}

Expected<hal::AudioObjectID, TavrinError> AudioTapManager::createSystemAudioTap(
    const TapConfiguration& configuration) {
    logger()->debug("Creating tap description");
    hal::CATapDescription description;
    description.setName(kTapName);

    // The description takes audio object ids, not process ids. A process that cannot be translated
    // ends the call before a tap exists, so there is nothing to undo.
    auto processObjects = translatePIDsToProcessObjects(hardware_, configuration.processes());
    if (!processObjects) {
        return unexpected(std::move(processObjects).error());
    }

    // The translated list is moved away here; the log below therefore shows the process ids of the
    // configuration.
    description.setProcesses(std::move(*processObjects));
    description.setBundleIDs(configuration.applications());
    description.setMuteBehavior(configuration.muteBehavior().coreAudioValue());
    description.setMono(configuration.isMono());
    description.setExclusive(configuration.isExclusive());

    LogContext configured = {{"name", description.name()},
                             {"processes", formatList(configuration.processes())},
                             {"mute", muteText(description.muteBehavior())},
                             {"mono", formatBool(description.isMono())},
                             {"exclusive", formatBool(description.isExclusive())}};
    if (!description.bundleIDs().empty()) {
        configured.emplace_back("applications", bracketed(description.bundleIDs()));
    }
    logger()->debug("Tap description configured", configured);

    logger()->debug("Creating tap");
    hal::AudioObjectID tapID = hal::kAudioObjectUnknown;
    const hal::OSStatus status = hardware_.AudioHardwareCreateProcessTap(description, &tapID);
    logger()->debug("AudioHardwareCreateProcessTap completed", {{"status", std::to_string(status)}});
    if (status != hal::kAudioHardwareNoError) {
        logger()->error("Failed to create audio tap", statusContext(status));
        return unexpected(TavrinError::tapCreationFailed(status));
    }

    // The format is read for the log alone. When the read fails, the line is left out and the tap
    // is returned all the same.
    hal::AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof(format);
    if (hardware_.AudioObjectGetPropertyData(tapID, globalAddress(hal::kAudioTapPropertyFormat), 0, nullptr,
                                             &size, &format) == hal::kAudioHardwareNoError) {
        logger()->debug("Tap format retrieved", {{"channels", std::to_string(format.mChannelsPerFrame)},
                                                 {"sample_rate", truncatedRate(format.mSampleRate)}});
    }
    return tapID;
}

Expected<hal::AudioObjectID, TavrinError> AudioTapManager::createAggregateDevice(
    const std::optional<std::string>& inputUID, bool echoCancel) {
    hal::AggregateDeviceDescription description;
    description.name = kAggregateDeviceName;
    // The name is the same for every device made here, so a fresh UID is what tells two of them
    // apart.
    description.uid = makeRandomUUID();
    description.subdevices = {};
    // An empty UID is still passed on as an entry, unlike no UID at all. Echo cancelling is copied
    // only along with an input; without one the description keeps its default.
    if (inputUID) {
        description.subdevices.push_back(*inputUID);
        description.echoCancel = echoCancel;
    }

    hal::AudioObjectID deviceID = hal::kAudioObjectUnknown;
    const hal::OSStatus status = hardware_.AudioHardwareCreateAggregateDevice(description, &deviceID);
    if (status != hal::kAudioHardwareNoError) {
        logger()->error("Failed to create aggregate device", statusContext(status));
        return unexpected(TavrinError::aggregateDeviceCreationFailed(status));
    }
    return deviceID;
}

Expected<void, TavrinError> AudioTapManager::addTapToAggregateDevice(hal::AudioObjectID tapID,
                                                                     hal::AudioObjectID deviceID) {
    // An unreadable UID leaves the empty string; setting the list then reports the failure.
    hal::AudioString tapUID("");
    std::uint32_t size = sizeof(tapUID);
    hardware_.AudioObjectGetPropertyData(tapID, globalAddress(hal::kAudioTapPropertyUID), 0, nullptr, &size,
                                         &tapUID);

    const std::vector<hal::AudioString> tapList{tapUID};
    // The value of this property is a pointer to the list, so the call gets the address of that
    // pointer and the pointer's size. The list has to live until the call returns.
    const hal::AudioStringArrayRef listRef = &tapList;
    const hal::OSStatus status = hardware_.AudioObjectSetPropertyData(
        deviceID, globalAddress(hal::kAudioAggregateDevicePropertyTapList), 0, nullptr, sizeof(listRef),
        &listRef);
    if (status != hal::kAudioHardwareNoError) {
        logger()->error("Failed to add tap to aggregate device", statusContext(status));
        return unexpected(TavrinError::tapAssignmentFailed(status));
    }
    return {};
}

}  // namespace tavrin
