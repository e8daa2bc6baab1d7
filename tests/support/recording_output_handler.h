#pragma once

// An output handler for tests: keeps every event and every audio byte, in order. It takes no lock,
// like the real writer, so that a recorder letting two threads into it shows up under
// ThreadSanitizer; read it only once recording has stopped (or the device is not running).

#include <cstdint>
#include <optional>
#include <vector>

#include "output/audio_output_handler.h"

namespace tavrin::testing {

class RecordingOutputHandler : public AudioOutputHandler {
  public:
    enum class Event { metadata, streamStart, audio, streamStop };

    void handleAudioData(const std::uint8_t* data, std::int64_t count) override;
    void handleMetadata(AudioStreamMetadata metadata) override;
    void handleStreamStart() override;
    void handleStreamStop() override;

    const std::vector<Event>& events() const { return events_; }
    // The byte count of each handleAudioData call, in order.
    const std::vector<std::int64_t>& chunkSizes() const { return chunkSizes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::optional<AudioStreamMetadata>& metadata() const { return metadata_; }
    // Audio calls that came after the stream stop.
    std::size_t audioAfterStop() const { return audioAfterStop_; }

  private:
    std::vector<Event> events_;
    std::vector<std::int64_t> chunkSizes_;
    std::vector<std::uint8_t> bytes_;
    std::optional<AudioStreamMetadata> metadata_;
    bool stopped_ = false;
    std::size_t audioAfterStop_ = 0;
};

}  // namespace tavrin::testing
