/*
 * Turns each stream callback into an entry in an event list with its payload kept alongside; audio
 * arriving after the stop marker is still stored, and is counted as well so that a test can detect
 * it.
 */
#include "support/recording_output_handler.h"

namespace tavrin::testing {

void RecordingOutputHandler::handleAudioData(const std::uint8_t* data, std::int64_t count) {
    if (stopped_) {
        ++audioAfterStop_;
    }
    events_.push_back(Event::audio);
    chunkSizes_.push_back(count);
    bytes_.insert(bytes_.end(), data, data + count);
}

void RecordingOutputHandler::handleMetadata(AudioStreamMetadata metadata) {
    events_.push_back(Event::metadata);
    metadata_ = std::move(metadata);
}

void RecordingOutputHandler::handleStreamStart() {
    events_.push_back(Event::streamStart);
}

void RecordingOutputHandler::handleStreamStop() {
    stopped_ = true;
    events_.push_back(Event::streamStop);
}

}  // namespace tavrin::testing
