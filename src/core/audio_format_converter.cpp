/*
 * Streams PCM chunks through one libsoxr resampler and hands out signed 16-bit frames. create()
 * checks both formats, loads the library and builds the handle before it makes the object, so the
 * other methods can rely on all three. transform() sizes a cached output buffer through
 * getBuffers(), resamples into it and passes the bytes on; finish() drains the filter through the
 * same buffer. The resampler carries state between calls and each call overwrites the buffer, so
 * chunks must arrive in signal order, without overlapping calls, and finish() comes last.
 */
#include "core/audio_format_converter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "core/soxr_library.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

namespace {

using hal::AudioStreamBasicDescription;

// Either bit rules a format out, because the resampler types chosen below (the ones ending in _I)
// describe interleaved samples in the machine's own byte order.
constexpr std::uint32_t kUnsupportedFlags =
    hal::kAudioFormatFlagIsBigEndian | hal::kAudioFormatFlagIsNonInterleaved;

// The resampler's functions; only once a converter was made.
const Libsoxr& soxr() {
    return RuntimeTable<Libsoxr>::get();
}

// Infinity would pass the comparison alone, and both rates end up in the ratio that
// outputCapacity() computes.
bool isUsableRate(double rate) {
    return std::isfinite(rate) && rate > 0.0;
}

// The resampler's input type for a source format, or none when it cannot be read.
std::optional<soxr_datatype_t> inputType(const AudioStreamBasicDescription& format) {
    // The frame size must be exactly channels times sample bytes, so padded layouts are refused:
    // two channels of 24 bits kept in 32-bit containers report 8 bytes per frame, but 2 × 3 is 6.
    // Together with the width checks below this also guarantees a frame size above zero, which
    // transform() divides by.
    if (format.mFormatID != hal::kAudioFormatLinearPCM || !isUsableRate(format.mSampleRate) ||
        format.mChannelsPerFrame == 0 || (format.mFormatFlags & kUnsupportedFlags) != 0 ||
        format.mBitsPerChannel % 8 != 0 ||
        format.mBytesPerFrame != format.mChannelsPerFrame * (format.mBitsPerChannel / 8)) {
        return std::nullopt;
    }
    // Tested before the integer flag, so a format that carries both flags is read as float.
    if ((format.mFormatFlags & hal::kAudioFormatFlagIsFloat) != 0) {
        switch (format.mBitsPerChannel) {
            case 32:
                return SOXR_FLOAT32_I;
            case 64:
                return SOXR_FLOAT64_I;
            default:
                return std::nullopt;
        }
    }
    if ((format.mFormatFlags & hal::kAudioFormatFlagIsSignedInteger) != 0) {
        switch (format.mBitsPerChannel) {
            case 16:
                return SOXR_INT16_I;
            case 32:
                return SOXR_INT32_I;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The output is written as interleaved 16-bit integers whatever the target says, so the target has
// to describe exactly that. Here the float flag disqualifies even when the signed flag is set too.
// The frame size must match because transform() and finish() multiply by it to report byte counts.
bool isSigned16BitTarget(const AudioStreamBasicDescription& format) {
    return format.mFormatID == hal::kAudioFormatLinearPCM && isUsableRate(format.mSampleRate) &&
           format.mChannelsPerFrame != 0 && (format.mFormatFlags & kUnsupportedFlags) == 0 &&
           (format.mFormatFlags & hal::kAudioFormatFlagIsFloat) == 0 &&
           (format.mFormatFlags & hal::kAudioFormatFlagIsSignedInteger) != 0 &&
           format.mBitsPerChannel == 16 && format.mBytesPerFrame == 2 * format.mChannelsPerFrame;
}

}  // namespace

std::string describe(AudioConverterError error) {
    switch (error) {
        case AudioConverterError::invalidFormat:
            return "invalidFormat";
        case AudioConverterError::creationFailed:
            return "creationFailed";
    }
    return "unknown";
}

// The resampler and its release.
struct AudioFormatConverter::Resampler {
    explicit Resampler(soxr_t r) : handle(r) {}
    // Goes through the loaded function table, which is there because create() makes a Resampler
    // only after loading succeeded.
    ~Resampler() { soxr().soxr_delete(handle); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    soxr_t handle;
};

Expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> AudioFormatConverter::create(
    const AudioStreamBasicDescription& source, const AudioStreamBasicDescription& target) {
    const auto type = inputType(source);
    if (!type || !isSigned16BitTarget(target)) {
        return unexpected(AudioConverterError::invalidFormat);
    }
    // Each format is acceptable alone, hence the other error code: the resampler is given a single
    // channel count and does no mixing.
    if (source.mChannelsPerFrame != target.mChannelsPerFrame) {
        return unexpected(AudioConverterError::creationFailed);
    }
    // Has to come before the first soxr() call, which fetches the table without loading it.
    if (auto loaded = RuntimeTable<Libsoxr>::load(kLibsoxr); !loaded) {
        logger()->error("Cannot load the resampler library",
                        {{"library", kLibsoxr.soname}, {"error", loaded.error().message}});
        return unexpected(AudioConverterError::creationFailed);
    }
    const Libsoxr& library = soxr();
    // Rounded, not dithered: the output is plain 16-bit PCM that clips at full scale.
    soxr_io_spec_t io = library.soxr_io_spec(*type, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = library.soxr_quality_spec(SOXR_HQ, 0);
    // The conversion runs inline on the I/O thread: no worker threads.
    const soxr_runtime_spec_t runtime = library.soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t handle = library.soxr_create(source.mSampleRate, target.mSampleRate, source.mChannelsPerFrame,
                                        &error, &io, &quality, &runtime);
    // Either sign counts as failure. soxr_delete ignores a null handle, so one path serves both
    // cases.
    if (handle == nullptr || error != nullptr) {
        library.soxr_delete(handle);
        return unexpected(AudioConverterError::creationFailed);
    }
    // From here the handle has an owner: if building the converter throws, it is still released.
    auto resampler = std::make_unique<Resampler>(handle);
    // The constructor is public so that make_unique can reach it; the Key argument keeps other
    // callers out.
    auto converter = std::make_unique<AudioFormatConverter>(Key(), source, target, std::move(resampler));

    logger()->debug("Audio converter created",
                    {{"source_sample_rate", formatDouble(source.mSampleRate)},
                     {"target_sample_rate", formatDouble(target.mSampleRate)},
                     {"source_channels", std::to_string(source.mChannelsPerFrame)},
                     {"target_channels", std::to_string(target.mChannelsPerFrame)}});
    if (source.mSampleRate < target.mSampleRate) {
        logger()->info(
            "Upsampling audio - this doesn't add frequency content above the original Nyquist limit",
            {{"source_rate", formatDouble(source.mSampleRate)},
             {"target_rate", formatDouble(target.mSampleRate)}});
    }
    return converter;
}

Expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> AudioFormatConverter::toSampleRate(
    double rate, const AudioStreamBasicDescription& source) {
    // A rate that is NaN, infinite, zero or negative is caught by the target check in create() and
    // comes back as invalidFormat.
    return create(source, targetFormat(rate, source));
}

AudioStreamBasicDescription AudioFormatConverter::targetFormat(double rate,
                                                               const AudioStreamBasicDescription& source) {
    // One packet is one frame, so this value fills both size fields: 4 bytes for stereo.
    const std::uint32_t bytesPerFrame = 2 * source.mChannelsPerFrame;
    return {rate,
            hal::kAudioFormatLinearPCM,
            hal::kAudioFormatFlagIsSignedInteger | hal::kAudioFormatFlagIsPacked,
            bytesPerFrame,
            1,
            bytesPerFrame,
            source.mChannelsPerFrame,
            16,
            0};
}

bool AudioFormatConverter::isValidSampleRate(double rate) {
    // The comparison is exact: a rate a fraction away from a listed one is not valid, and NaN
    // matches nothing.
    return std::find(kValidSampleRates.begin(), kValidSampleRates.end(), rate) != kValidSampleRates.end();
}

AudioFormatConverter::AudioFormatConverter(Key, const AudioStreamBasicDescription& source,
                                           const AudioStreamBasicDescription& target,
                                           std::unique_ptr<Resampler> resampler)
    : sourceFormat_(source), targetFormat_(target), resampler_(std::move(resampler)) {}

// Defined here because the header only declares Resampler, and the unique_ptr needs the complete
// type to delete it.
AudioFormatConverter::~AudioFormatConverter() = default;

// Rounds up so that a fractional last frame has room: from 48000 to 16000 Hz, 512 frames give
// 170.67, so 171. Results too large for 64 bits saturate, since casting such a double to an
// integer is undefined.
std::uint64_t AudioFormatConverter::outputCapacity(std::uint64_t inputFrames) const {
    const double frames =
        std::ceil((targetFormat_.mSampleRate / sourceFormat_.mSampleRate) * static_cast<double>(inputFrames));
    return frames >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
               ? std::numeric_limits<std::uint64_t>::max()
               : static_cast<std::uint64_t>(frames);
}

bool AudioFormatConverter::getBuffers(std::uint64_t inputFrames) {
    // The capacities are stored as 32-bit values; this check and the one on the output capacity
    // keep the casts below lossless.
    if (inputFrames > std::numeric_limits<std::uint32_t>::max()) {
        logger()->error("Failed to create input buffer");
        return false;
    }
    const std::uint64_t capacity = outputCapacity(inputFrames);
    // The buffer grows and does not shrink. Once a 512-frame chunk has made room for 171 output
    // frames, a 480-frame chunk needing 160 reuses it.
    if (!cachedOutputBuffer_.empty() && inputFrames <= cachedInputFrameCapacity_ &&
        capacity <= cachedOutputFrameCapacity_) {
        return true;
    }
    if (capacity > std::numeric_limits<std::uint32_t>::max()) {
        logger()->error("Failed to create output buffer");
        return false;
    }
    // Filled as a local and swapped in only on success, so a failed allocation leaves the old
    // buffer and its recorded capacities in agreement.
    std::vector<std::int16_t> output;
    try {
        // One element per channel and frame: 171 stereo frames take 342 samples.
        output.resize(static_cast<std::size_t>(capacity) * targetFormat_.mChannelsPerFrame);
    } catch (const std::bad_alloc&) {
        logger()->error("Failed to create output buffer");
        return false;
    }
    cachedOutputBuffer_.swap(output);
    cachedInputFrameCapacity_ = static_cast<std::uint32_t>(inputFrames);
    cachedOutputFrameCapacity_ = static_cast<std::uint32_t>(capacity);
    logger()->debug("Allocated converter buffers", {{"input_frame_capacity", std::to_string(inputFrames)},
                                                    {"output_frame_capacity", std::to_string(capacity)}});
    return true;
}

bool AudioFormatConverter::transform(const std::uint8_t* bytes, std::int64_t count, OutputHandler handler) {
    const std::int64_t bytesPerFrame = sourceFormat_.mBytesPerFrame;
    // For stereo 32-bit float a frame is 8 bytes, so 4096 bytes are 512 frames, while 4100 bytes
    // are refused before the resampler sees them; a partial frame would shift the channels of what
    // follows.
    if (count <= 0 || count % bytesPerFrame != 0) {
        logger()->error(
            "Audio chunk is not a whole number of frames",
            {{"count", std::to_string(count)}, {"bytes_per_frame", std::to_string(bytesPerFrame)}});
        return false;
    }
    const auto inputFrames = static_cast<std::uint64_t>(count / bytesPerFrame);
    if (!getBuffers(inputFrames)) {
        return false;
    }
    // The limit offered is that of this chunk, not of the cached buffer, which may be larger after
    // an earlier chunk. That keeps the output within the bound promised for the chunk's own size.
    const std::uint64_t capacity = outputCapacity(inputFrames);
    // Without an input count to report back the resampler takes the whole chunk, so no input is
    // ever left over; what does not fit this chunk's output waits inside it for the next one.
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr().soxr_process(resampler_->handle, bytes, static_cast<std::size_t>(inputFrames), nullptr,
                            cachedOutputBuffer_.data(), static_cast<std::size_t>(capacity), &produced);
    // The amount of output decides, not the error, which only feeds the log. Without an error, an
    // empty result means that the input went into the filter and nothing is ready yet, so false
    // does not imply lost audio.
    if (produced == 0) {
        logger()->error("Audio conversion produced no output",
                        {{"status", error != nullptr ? "error" : "inputRanDry"},
                         {"error", error != nullptr ? std::string(error) : "nil"},
                         {"input_frames", std::to_string(inputFrames)},
                         {"output_capacity", std::to_string(cachedOutputFrameCapacity_)}});
        return false;
    }
    handler(reinterpret_cast<const std::uint8_t*>(cachedOutputBuffer_.data()),
            static_cast<std::int64_t>(produced) * targetFormat_.mBytesPerFrame);
    return true;
}

bool AudioFormatConverter::finish(OutputHandler handler) {
    // The capacity stays 0 until getBuffers() first succeeds, and without a buffer the loop below
    // would have nowhere to write.
    if (resampler_ == nullptr || cachedOutputFrameCapacity_ == 0) {
        return false;  // nothing was ever converted, so nothing is held back
    }
    // No input is the end of it: the resampler lets out what its filter still holds, a buffer
    // at a time.
    bool handed = false;
    // Each round offers the whole cached buffer. With room for 171 frames and 400 held back, the
    // handler gets 171, 171 and 58, and the fourth call produces nothing and ends the loop. An
    // error without output ends it too.
    for (;;) {
        std::size_t produced = 0;
        soxr().soxr_process(resampler_->handle, nullptr, 0, nullptr, cachedOutputBuffer_.data(),
                            static_cast<std::size_t>(cachedOutputFrameCapacity_), &produced);
        if (produced == 0) {
            return handed;
        }
        handler(reinterpret_cast<const std::uint8_t*>(cachedOutputBuffer_.data()),
                static_cast<std::int64_t>(produced) * targetFormat_.mBytesPerFrame);
        handed = true;
    }
}

}  // namespace tavrin
