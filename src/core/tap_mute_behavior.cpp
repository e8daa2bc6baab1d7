/*
 * Maps the two mute cases to their text, hardware number and help line; parsing compares against
 * rawValue(), so both directions share one spelling.
 */
#include "core/tap_mute_behavior.h"

#include "core/audio_hardware.h"

namespace tavrin {

std::optional<TapMuteBehavior> TapMuteBehavior::fromRawValue(std::string_view text) {
    for (const auto behavior : allCases()) {
        // An empty text or "Muted" matches neither case and ends in none.
        if (behavior.rawValue() == text) {
            return behavior;
        }
    }
    return std::nullopt;
}

std::string_view TapMuteBehavior::rawValue() const {
    return case_ == muted ? "muted" : "unmuted";
}

std::int32_t TapMuteBehavior::coreAudioValue() const {
    return case_ == muted ? hal::CATapDescription::muted : hal::CATapDescription::unmuted;
}

std::string_view TapMuteBehavior::description() const {
    return case_ == muted ? "Mute processes being tapped" : "Don't mute processes (default)";
}

}  // namespace tavrin
