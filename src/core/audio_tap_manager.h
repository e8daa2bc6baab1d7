#pragma once

// Owns the two audio objects that make system audio readable: a private process tap described by a
// TapConfiguration, and a private aggregate device whose tap list holds it. The recorder then opens
// its I/O proc on the aggregate device like on any input device.
//
// Its owner holds it alone (a std::unique_ptr); when it goes, the destructor destroys the tap and
// then the device, whatever set-up got as far as.

#include <optional>
#include <string>

#include "core/audio_hardware.h"
#include "core/tap_configuration.h"
#include "core/tavrin_error.h"
#include "util/expected.h"
#include "util/random_uuid.h"

namespace tavrin {

class AudioTapManager {
  public:
    static constexpr const char* kTapName = "tavrin tap";
    static constexpr const char* kAggregateDeviceName = "tavrin-aggregate-device";

    // The hardware must outlive the manager.
    explicit AudioTapManager(hal::AudioHardware& hardware);
    ~AudioTapManager();
    AudioTapManager(const AudioTapManager&) = delete;
    AudioTapManager& operator=(const AudioTapManager&) = delete;

    // Creates the tap, then the aggregate device, then puts the tap into the device's tap list.
    // With `inputUID` the device takes that input beside the tap (the empty UID: the default
    // input), with its echo of the speakers removed when `echoCancel` is set. Called once per
    // manager. On failure, what earlier steps made stays held until destruction.
    Expected<void, TavrinError> setupAudioTap(const TapConfiguration& configuration,
                                              const std::optional<std::string>& inputUID = std::nullopt,
                                              bool echoCancel = false);

    // The aggregate device, when one is held.
    std::optional<hal::AudioObjectID> getDeviceID() const { return deviceID_; }
    // The process tap, when one is held.
    std::optional<hal::AudioObjectID> getTapID() const { return tapID_; }

  private:
    Expected<hal::AudioObjectID, TavrinError> createSystemAudioTap(const TapConfiguration& configuration);
    Expected<hal::AudioObjectID, TavrinError> createAggregateDevice(
        const std::optional<std::string>& inputUID, bool echoCancel);
    Expected<void, TavrinError> addTapToAggregateDevice(hal::AudioObjectID tapID,
                                                        hal::AudioObjectID deviceID);

    hal::AudioHardware& hardware_;
    std::optional<hal::AudioObjectID> tapID_;
    std::optional<hal::AudioObjectID> deviceID_;
};

}  // namespace tavrin
