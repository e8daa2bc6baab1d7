#pragma once

// The output handler of the command line: audio goes to a descriptor (standard output) as raw
// bytes, the stream events go to standard error through the process-wide logger.

#include <cstdint>

#include "output/audio_output_handler.h"

namespace tavrin {

class BinaryAudioOutputHandler : public AudioOutputHandler {
  public:
    // Writes audio to `fd`, which it neither opens nor closes.
    explicit BinaryAudioOutputHandler(int fd = 1) : fd_(fd) {}

    // Writes every byte unless a write fails; a failed write drops the rest of this chunk only.
    // Runs on the audio I/O thread: no allocation, no lock, no logging.
    void handleAudioData(const std::uint8_t* data, std::int64_t count) override;
    void handleMetadata(AudioStreamMetadata metadata) override;
    void handleStreamStart() override;
    void handleStreamStop() override;

    int fd() const { return fd_; }

  private:
    const int fd_;
};

}  // namespace tavrin
