#pragma once

// How a scripted device answers and what it delivers, for the simulated audio system: the blocks
// its I/O thread hands on, their pacing, its format and when it turns alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio_hardware.h"

namespace tavrin::testing {

using hal::float32Format;
// Packed interleaved 16-bit signed integer PCM (flags 0xC).
hal::AudioStreamBasicDescription int16Format(double sampleRate, std::uint32_t channels);

// One block the I/O thread hands to the I/O procs as their input buffer list.
struct IOBlock {
    enum class Kind {
        data,       // one buffer holding `bytes`
        noBuffers,  // a buffer list with no buffers
        nullData,   // one buffer with a null data pointer and `nullDataSize` as its byte size
    };
    Kind kind = Kind::data;
    std::vector<std::byte> bytes;
    std::uint32_t nullDataSize = 0;

    static IOBlock of(std::vector<std::byte> bytes);
    // The samples' bytes in the machine's (little-endian) order.
    static IOBlock floats(const std::vector<float>& samples);
    static IOBlock int16s(const std::vector<std::int16_t>& samples);
    // `size` bytes counting up from `first` (wrapping at 256), easy to check for loss or reordering.
    static IOBlock sequence(std::size_t size, std::uint8_t first = 0);
    static IOBlock noBuffers();
    static IOBlock nullData(std::uint32_t byteSize);
};

// `count` sequence blocks of `size` bytes each.
std::vector<IOBlock> sequenceBlocks(std::size_t count, std::size_t size);
// Whether `bytes` count up from 0, wrapping at 256: what sequence blocks of a multiple of 256 bytes
// add up to when nothing is lost or reordered.
bool isCountingSequence(const std::vector<std::uint8_t>& bytes);

// How a device answers and what it delivers.
struct DeviceScript {
    // 'sfmt' in the input scope.
    hal::AudioStreamBasicDescription format = float32Format(48000, 2);
    // The 'livn' read that first answers 1: 1 is alive at once, 5 alive at the fifth check;
    // nullopt never turns alive (every read answers 0).
    std::optional<unsigned> aliveFromCheck = 1u;
    // Delivered in order, one per I/O cycle, while an I/O proc is started.
    std::vector<IOBlock> blocks;
    // Pause between blocks; zero delivers as fast as the procs return.
    std::chrono::microseconds blockInterval{0};
    // Start again from the first block after the last one (forever, until stopped).
    bool repeatBlocks = false;
    // mNumberChannels of the delivered buffer; 0 takes the format's channel count.
    std::uint32_t bufferChannels = 0;

    // Chainable setters: DeviceScript().withFormat(int16Format(16000, 1)).withBlocks({...}).
    DeviceScript& withFormat(const hal::AudioStreamBasicDescription& value) {
        format = value;
        return *this;
    }
    DeviceScript& aliveFrom(unsigned check) {
        aliveFromCheck = check;
        return *this;
    }
    DeviceScript& neverAlive() {
        aliveFromCheck.reset();
        return *this;
    }
    DeviceScript& withBlocks(std::vector<IOBlock> value) {
        blocks = std::move(value);
        return *this;
    }
    DeviceScript& pacedAt(std::chrono::microseconds interval) {
        blockInterval = interval;
        return *this;
    }
    DeviceScript& repeating() {
        repeatBlocks = true;
        return *this;
    }
    DeviceScript& withBufferChannels(std::uint32_t channels) {
        bufferChannels = channels;
        return *this;
    }

    // Whether `check` (counting from 1) answers alive.
    bool aliveAt(unsigned check) const { return aliveFromCheck && check >= *aliveFromCheck; }
};

}  // namespace tavrin::testing
