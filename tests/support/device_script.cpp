/*
 * Builds the raw material of a scripted device: a 16-bit format description and blocks of bytes,
 * made from samples, from a counting pattern or as the two malformed kinds. The data-carrying
 * factories end in IOBlock::of(), which leaves the kind at its default.
 */
#include "support/device_script.h"

#include <cstring>

namespace tavrin::testing {

namespace {

template <typename T>
std::vector<std::byte> bytesOf(const std::vector<T>& values) {
    // T must be trivially copyable, since its bytes are copied as they lie in memory.
    std::vector<std::byte> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

}  // namespace

hal::AudioStreamBasicDescription int16Format(double sampleRate, std::uint32_t channels) {
    // One frame per packet, so both byte sizes are equal: stereo gives 4 bytes per packet and per
    // frame.
    return {sampleRate,
            hal::kAudioFormatLinearPCM,
            hal::kAudioFormatFlagIsSignedInteger | hal::kAudioFormatFlagIsPacked,
            2 * channels,
            1,
            2 * channels,
            channels,
            16,
            0};
}

IOBlock IOBlock::of(std::vector<std::byte> bytes) {
    IOBlock block;
    block.bytes = std::move(bytes);
    return block;
}

IOBlock IOBlock::floats(const std::vector<float>& samples) {
    return of(bytesOf(samples));
}

IOBlock IOBlock::int16s(const std::vector<std::int16_t>& samples) {
    return of(bytesOf(samples));
}

IOBlock IOBlock::sequence(std::size_t size, std::uint8_t first) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The narrowing cast does the wrapping: from 254 the bytes run 254, 255, 0, 1.
        bytes[i] = static_cast<std::byte>(static_cast<std::uint8_t>(first + i));
    }
    return of(std::move(bytes));
}

IOBlock IOBlock::noBuffers() {
    IOBlock block;
    block.kind = Kind::noBuffers;
    return block;
}

IOBlock IOBlock::nullData(std::uint32_t byteSize) {
    IOBlock block;
    block.kind = Kind::nullData;
    block.nullDataSize = byteSize;
    return block;
}

std::vector<IOBlock> sequenceBlocks(std::size_t count, std::size_t size) {
    // Each block starts again at 0, so 256-byte blocks join seamlessly while 100-byte ones jump
    // from 99 to 0.
    return std::vector<IOBlock>(count, IOBlock::sequence(size));
}

bool isCountingSequence(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace tavrin::testing
