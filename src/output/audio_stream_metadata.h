#pragma once

// The format of the bytes on standard output, as the host sees it in the "metadata" line.

#include <cstdint>
#include <optional>
#include <string>

#include "output/message.h"

namespace tavrin {

struct AudioStreamMetadata {
    double sampleRate = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    std::string captureMode;
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceUID;
    std::string encoding;

    // Keys in order; the device keys only when present, never null.
    Json toJson() const;

    friend bool operator==(const AudioStreamMetadata&, const AudioStreamMetadata&) = default;
};

}  // namespace tavrin
