#pragma once

// Converts chunks of device audio to 16-bit signed integer PCM at a requested sample rate, with the
// device's channel count, one chunk at a time on the audio I/O thread. One resampler lives as long
// as the converter and keeps its state from chunk to chunk, so the output is one continuous signal
// whatever the chunk boundaries.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio_hardware.h"
#include "output/host_texts.h"
#include "util/expected.h"
#include "util/function_ref.h"

namespace tavrin {

enum class AudioConverterError {
    invalidFormat,   // the source or the target stream format cannot be converted
    creationFailed,  // no converter between the two formats
};

// "invalidFormat" or "creationFailed".
std::string describe(AudioConverterError error);

class AudioFormatConverter {
  public:
    // Receives the converted bytes; they are valid only during the call.
    using OutputHandler = FunctionRef<void(const std::uint8_t* data, std::int64_t count)>;

    static constexpr std::array<double, texts::kSampleRates.size()> kValidSampleRates = [] {
        std::array<double, texts::kSampleRates.size()> rates{};
        std::copy(texts::kSampleRates.begin(), texts::kSampleRates.end(), rates.begin());
        return rates;
    }();

    // A converter from `source` (linear PCM, interleaved, little-endian: 32- or 64-bit float, or
    // 16- or 32-bit signed integer) to `target` (16-bit signed integer, interleaved, little-endian,
    // the same channel count).
    static Expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> create(
        const hal::AudioStreamBasicDescription& source, const hal::AudioStreamBasicDescription& target);

    // A converter from `source` to 16-bit signed integer PCM at `rate` with the source's channel
    // count. Does not check the rate against the valid ones.
    static Expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> toSampleRate(
        double rate, const hal::AudioStreamBasicDescription& source);

    // The 16-bit integer format at `rate` with the channel count of `source`.
    static hal::AudioStreamBasicDescription targetFormat(double rate,
                                                         const hal::AudioStreamBasicDescription& source);

    // True exactly for the seven valid rates.
    static bool isValidSampleRate(double rate);

    ~AudioFormatConverter();
    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    const hal::AudioStreamBasicDescription& sourceFormatDescription() const { return sourceFormat_; }
    const hal::AudioStreamBasicDescription& targetFormatDescription() const { return targetFormat_; }

    // Converts one chunk (a whole number of source frames) and hands what came out to `handler`,
    // at most once and at most ceil(target rate / source rate × frames) frames. Returns true
    // exactly when the handler was called. Whatever the resampler holds back (its filter delay)
    // comes out with later chunks. After the first chunk of the largest size so far it allocates
    // nothing.
    bool transform(const std::uint8_t* bytes, std::int64_t count, OutputHandler handler);
    // The input has ended: hands what the resampler still holds back (its filter delay) to
    // `handler`, in as many calls as it takes. Returns true when the handler was called. No chunk
    // follows.
    bool finish(OutputHandler handler);

    // The output frame capacity for a chunk of `inputFrames` frames.
    std::uint64_t outputCapacity(std::uint64_t inputFrames) const;

    struct Resampler;
    // Only create() makes converters.
    class Key {
        friend class AudioFormatConverter;
        Key() = default;
    };
    AudioFormatConverter(Key, const hal::AudioStreamBasicDescription& source,
                         const hal::AudioStreamBasicDescription& target,
                         std::unique_ptr<Resampler> resampler);

  private:
    // Makes sure the output buffer can take the output of `inputFrames` frames; false when it cannot
    // be had (logged).
    bool getBuffers(std::uint64_t inputFrames);

    hal::AudioStreamBasicDescription sourceFormat_;
    hal::AudioStreamBasicDescription targetFormat_;
    std::unique_ptr<Resampler> resampler_;
    // The largest chunk the cached output buffer is sized for, and that buffer.
    std::uint32_t cachedInputFrameCapacity_ = 0;
    std::uint32_t cachedOutputFrameCapacity_ = 0;
    std::vector<std::int16_t> cachedOutputBuffer_;
};

}  // namespace tavrin
