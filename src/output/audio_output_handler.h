#pragma once

// Where the recorder hands on audio and stream events. It knows nothing of where they go.

#include <cstdint>

#include "output/audio_stream_metadata.h"

namespace tavrin {

class AudioOutputHandler {
  public:
    virtual ~AudioOutputHandler() = default;

    // The bytes are valid only during the call.
    virtual void handleAudioData(const std::uint8_t* data, std::int64_t count) = 0;
    virtual void handleMetadata(AudioStreamMetadata metadata) = 0;
    virtual void handleStreamStart() = 0;
    virtual void handleStreamStop() = 0;
};

}  // namespace tavrin
