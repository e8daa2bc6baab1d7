#pragma once

// The chunk ring: the audio I/O thread appends the blocks the device delivers and takes out
// fixed-size chunks of the configured duration, each as one contiguous run of bytes, in the order
// written. It never looks inside the bytes.

#include <cstdint>
#include <memory>
#include <string>

#include "core/audio_hardware.h"
#include "util/expected.h"
#include "util/function_ref.h"

namespace tavrin {

class AudioBuffer {
  public:
    // Receives one whole chunk; the bytes are valid only during the call, and the handler must
    // not call back into the buffer.
    using ChunkHandler = FunctionRef<void(const std::uint8_t* chunk, std::int64_t count)>;

    // Sizes a ring of ten seconds of `format` and chunks of `chunkDuration` seconds (whole frames,
    // truncated). A chunk shorter than one frame is raised to one frame, with a notice: a chunk of
    // no bytes could never be handed out. Formats and durations that cannot make a working ring
    // (no bytes per frame, a rate below 1 Hz, a duration that is not a positive number, a chunk
    // longer than the ring, storage that cannot be had) are refused with the reason.
    static Expected<AudioBuffer, std::string> create(const hal::AudioStreamBasicDescription& format,
                                                     double chunkDuration);

    // Copies the bytes in, or refuses the whole block (negative count, not enough room) with an
    // error line and leaves everything unchanged.
    void append(const std::uint8_t* bytes, std::int64_t count);

    // Hands out every whole chunk available, oldest first. A chunk lying in one piece is handed out
    // in place; one that wraps past the ring's end is put together in a buffer of its own first.
    void processChunks(ChunkHandler handler);

    std::int64_t bytesPerChunk() const { return bytesPerChunk_; }
    std::int64_t maxBufferSize() const { return maxBufferSize_; }
    std::int64_t availableBytes() const { return availableBytes_; }
    std::int64_t readIndex() const { return readIndex_; }
    std::int64_t writeIndex() const { return writeIndex_; }
    // The ring's storage, for telling chunks handed out in place from linearized ones.
    const std::uint8_t* ringStorage() const { return buffer_.get(); }

  private:
    AudioBuffer(std::int64_t maxBufferSize, std::int64_t bytesPerChunk);

    std::unique_ptr<std::uint8_t[]> buffer_;
    std::unique_ptr<std::uint8_t[]> linearizationBuffer_;
    std::int64_t writeIndex_ = 0;
    std::int64_t readIndex_ = 0;
    std::int64_t availableBytes_ = 0;
    std::int64_t maxBufferSize_;
    std::int64_t bytesPerChunk_;
};

}  // namespace tavrin
