#pragma once

// The format of the bytes on standard output, as the host sees it in the "metadata" line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output/message.h"

namespace tavrin {

// The capture modes, and the tracks a frame's channels belong to.
inline constexpr const char* kAudioCaptureMode = "audio";
inline constexpr const char* kAudioAndMicrophoneCaptureMode = "audio_and_microphone";
inline constexpr const char* kSystemTrack = "system";
inline constexpr const char* kMicrophoneTrack = "microphone";

struct AudioStreamMetadata {
    double sampleRate = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    std::string captureMode;
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceUID;
    std::string encoding;
    // What each channel of a frame carries, in order ("system", "microphone"); empty, and not
    // sent, when every channel is the system audio.
    std::vector<std::string> channelTracks{};
    // The echo canceller that removed the speakers' echo from the microphone's channel ("webrtc",
    // "speexdsp"); none, and not sent, when it was not asked for.
    std::optional<std::string> echoCancel{};

    // Keys in order; the device keys, the tracks and the canceller only when present, never null.
    Json toJson() const;

    friend bool operator==(const AudioStreamMetadata&, const AudioStreamMetadata&) = default;
};

}  // namespace tavrin
