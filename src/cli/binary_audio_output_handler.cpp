#include "cli/binary_audio_output_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "output/tavrin_logger.h"

namespace tavrin {

void BinaryAudioOutputHandler::handleAudioData(const std::uint8_t* data, std::int64_t count) {
    std::int64_t written = 0;
    while (written < count) {
        const ssize_t result = ::write(fd_, data + written, static_cast<std::size_t>(count - written));
        if (result > 0) {
            written += result;
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else {
            // Any other error, and a write that makes no progress, ends this chunk: retrying
            // could spin for ever, and the next chunk starts afresh.
            return;
        }
    }
}

void BinaryAudioOutputHandler::handleMetadata(AudioStreamMetadata metadata) {
    logger()->writeMessage(MessageType::metadata, metadata);
}

void BinaryAudioOutputHandler::handleStreamStart() {
    logger()->writeMessage(MessageType::streamStart);
}

void BinaryAudioOutputHandler::handleStreamStop() {
    logger()->writeMessage(MessageType::streamStop);
}

}  // namespace tavrin
