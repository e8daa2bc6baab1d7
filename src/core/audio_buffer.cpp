/*
 * Stores incoming audio bytes in a fixed ring and gives them back as chunks of equal size. create
 * turns a stream format and a duration into two byte counts and refuses any that could not work,
 * so the other methods need no size checks of their own. append writes at writeIndex_,
 * processChunks drains from readIndex_, and availableBytes_ links the two. None of this state is
 * locked or atomic, so the two calls must not overlap.
 */
#include "core/audio_buffer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

namespace {

constexpr double kRingSeconds = 10.0;
// Far beyond any real device (ten seconds of 32 channels of 64-bit samples at 768 kHz is under
// 2 GiB); keeps the size arithmetic in range.
constexpr double kLargestRing = static_cast<double>(std::int64_t{1} << 40);

}  // namespace

Expected<AudioBuffer, std::string> AudioBuffer::create(const hal::AudioStreamBasicDescription& format,
                                                       double chunkDuration) {
    const std::int64_t bytesPerFrame = format.mBytesPerFrame;
    if (bytesPerFrame == 0) {
        return unexpected(std::string("the stream format has no bytes per frame"));
    }
    // Negating the comparison also refuses NaN, which fails every ordering test. The product is
    // checked as a double before any integer is made from it.
    if (!(format.mSampleRate >= 1.0) ||
        std::trunc(format.mSampleRate) * static_cast<double>(bytesPerFrame) * kRingSeconds > kLargestRing) {
        return unexpected("the sample rate " + formatDouble(format.mSampleRate) + " cannot size a ring");
    }
    if (!(chunkDuration > 0.0) || !std::isfinite(chunkDuration)) {
        return unexpected("the chunk duration " + formatDouble(chunkDuration) + " is not a positive number");
    }
    // The fraction of the rate is dropped first, so the ring holds whole frames: 48000 Hz at 8
    // bytes per frame gives 3,840,000 bytes.
    const std::int64_t maxBufferSize =
        static_cast<std::int64_t>(std::trunc(format.mSampleRate)) * bytesPerFrame * 10;

    const double frameProduct = chunkDuration * format.mSampleRate;
    // Compared as doubles, because a huge duration would not fit the integer conversion below. A
    // chunk exactly as long as the ring passes.
    if (frameProduct * static_cast<double>(bytesPerFrame) > static_cast<double>(maxBufferSize)) {
        return unexpected("a chunk of " + formatDouble(chunkDuration) + " s does not fit the ring of " +
                          std::to_string(maxBufferSize) + " bytes");
    }
    std::int64_t frames = static_cast<std::int64_t>(frameProduct);
    if (frames == 0) {
        logger()->info("Chunk duration is shorter than one frame, using one frame per chunk",
                       {{"chunk_duration", formatDouble(chunkDuration)},
                        {"sample_rate", formatDouble(format.mSampleRate)}});
        frames = 1;
    }
    try {
        // Both sizes are above zero here and the chunk is no larger than the ring. processChunks
        // relies on that: with a chunk of zero bytes its loop would never end.
        return AudioBuffer(maxBufferSize, frames * bytesPerFrame);
    } catch (const std::bad_alloc&) {
        return unexpected("no memory for a ring of " + std::to_string(maxBufferSize) + " bytes");
    }
}

AudioBuffer::AudioBuffer(std::int64_t maxBufferSize, std::int64_t bytesPerChunk)
    // Not zeroed: the pages of the ring that are never written are never touched either.
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(maxBufferSize))),
      linearizationBuffer_(
          std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bytesPerChunk))),
      maxBufferSize_(maxBufferSize),
      bytesPerChunk_(bytesPerChunk) {}

void AudioBuffer::append(const std::uint8_t* bytes, std::int64_t count) {
    if (count < 0) {
        logger()->error("Audio buffer append called with negative count", {{"count", std::to_string(count)}});
        return;
    }
    // Comparing with the free space, instead of adding count to the fill level, cannot overflow
    // for a huge count.
    if (count > maxBufferSize_ - availableBytes_) {
        logger()->error("Audio buffer overflow",
                        {{"requested", std::to_string(count)},
                         {"available", std::to_string(maxBufferSize_ - availableBytes_)}});
        return;
    }
    if (count == 0) {
        return;
    }
    // With a ring of 100 bytes, writeIndex_ 90 and count 30, 10 bytes go to the end, 20 to the
    // start, and writeIndex_ becomes 20.
    const std::int64_t untilEnd = maxBufferSize_ - writeIndex_;
    if (count > untilEnd) {
        std::memcpy(buffer_.get() + writeIndex_, bytes, static_cast<std::size_t>(untilEnd));
        std::memcpy(buffer_.get(), bytes + untilEnd, static_cast<std::size_t>(count - untilEnd));
        writeIndex_ = count - untilEnd;
    } else {
        std::memcpy(buffer_.get() + writeIndex_, bytes, static_cast<std::size_t>(count));
        // The modulo matters when the block ends exactly at the ring's end: the index becomes 0
        // instead of pointing past the storage.
        writeIndex_ = (writeIndex_ + count) % maxBufferSize_;
    }
    // Equal indexes can mean a full ring or an empty one; only this count tells them apart.
    availableBytes_ += count;
}

void AudioBuffer::processChunks(ChunkHandler handler) {
    while (availableBytes_ >= bytesPerChunk_) {
        const std::int64_t untilEnd = maxBufferSize_ - readIndex_;
        if (bytesPerChunk_ > untilEnd) {
            const std::int64_t fromStart = bytesPerChunk_ - untilEnd;
            std::memcpy(linearizationBuffer_.get(), buffer_.get() + readIndex_,
                        static_cast<std::size_t>(untilEnd));
            std::memcpy(linearizationBuffer_.get() + untilEnd, buffer_.get(),
                        static_cast<std::size_t>(fromStart));
            handler(linearizationBuffer_.get(), bytesPerChunk_);
            // The bytes taken from the start of the ring are used up, so reading goes on right
            // behind them.
            readIndex_ = fromStart;
        } else {
            handler(buffer_.get() + readIndex_, bytesPerChunk_);
            readIndex_ = (readIndex_ + bytesPerChunk_) % maxBufferSize_;
        }
        // Released only after the handler returns, since a chunk handed out in place still lies in
        // the ring.
        availableBytes_ -= bytesPerChunk_;
    }
    // An empty ring starts again at its beginning. The device hands over a chunk at a time, so it
    // is empty after nearly every call: the same few pages stay in use instead of the whole ring's
    // ten seconds passing through memory.
    if (availableBytes_ == 0) {
        // Both indexes move together, and only with nothing stored; a partial chunk left over
        // keeps its place until later bytes complete it.
        readIndex_ = 0;
        writeIndex_ = 0;
    }
}

}  // namespace tavrin
