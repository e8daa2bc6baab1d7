#include "core/audio_format_converter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_logger.h"
#include "util/text_format.h"

namespace tavrin {
namespace {

using hal::AudioStreamBasicDescription;

// One packet holds one frame, so the packet size and the frame size are the same: 4 bytes per
// channel, which makes 8 for stereo.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
    return {rate, hal::kAudioFormatLinearPCM, 9, 4 * channels, 1, 4 * channels, channels, 32, 0};
}

// The result comes from the converter's own targetFormat, given a float source of the same rate
// and channel count. It therefore follows whatever layout the converter produces.
AudioStreamBasicDescription int16Format(double rate, std::uint32_t channels) {
    return AudioFormatConverter::targetFormat(rate, floatFormat(rate, channels));
}

// A failed creation is recorded as a non-fatal failure and gives a null pointer. Callers must stop
// on null with ASSERT_TRUE before they use the converter.
std::unique_ptr<AudioFormatConverter> makeConverter(double from, double to, std::uint32_t channels) {
    auto converter = AudioFormatConverter::toSampleRate(to, floatFormat(from, channels));
    EXPECT_TRUE(converter.hasValue());
    return converter ? std::move(converter).value() : nullptr;
}

// Converts the interleaved float samples in chunks of `chunkFrames` frames and returns everything
// that came out, checking that no call exceeds the output capacity.
std::vector<std::int16_t> convertInChunks(AudioFormatConverter& converter, const std::vector<float>& samples,
                                          std::size_t chunkFrames) {
    const std::uint32_t channels = converter.sourceFormatDescription().mChannelsPerFrame;
    std::vector<std::int16_t> out;
    // Only full chunks are fed, and a shorter tail is left out, so callers use lengths that divide
    // evenly, such as 48000 frames in chunks of 480 or 12000. chunkFrames and the channel count
    // must be above zero, or start would never advance and the loop would not end.
    for (std::size_t start = 0; start + chunkFrames * channels <= samples.size();
         start += chunkFrames * channels) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data() + start);
        const auto count = static_cast<std::int64_t>(chunkFrames * channels * sizeof(float));
        int calls = 0;
        const bool handed =
            converter.transform(bytes, count, [&](const std::uint8_t* data, std::int64_t size) {
                ++calls;
                EXPECT_EQ(size % converter.targetFormatDescription().mBytesPerFrame, 0);
                // The limit is computed from this chunk's frames alone, so it also has to hold
                // when input kept back from earlier chunks comes out now.
                EXPECT_LE(
                    static_cast<std::uint64_t>(size / converter.targetFormatDescription().mBytesPerFrame),
                    converter.outputCapacity(chunkFrames));
                const std::size_t before = out.size();
                // size counts bytes while out counts 16-bit samples, hence the division by 2. The
                // bytes are copied during the callback, so nothing here relies on the data pointer
                // afterwards.
                out.resize(before + static_cast<std::size_t>(size) / 2);
                std::memcpy(out.data() + before, data, static_cast<std::size_t>(size));
            });
        // transform must return true exactly when the handler ran once. Two calls with a false
        // result would satisfy this line, which is why the next one limits the calls separately.
        EXPECT_EQ(handed, calls == 1);
        EXPECT_LE(calls, 1);
    }
    return out;
}

TEST(AudioFormatConverterTest, AcceptsExactlyTheSevenRates) {
    for (double rate : {8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0}) {
        EXPECT_TRUE(AudioFormatConverter::isValidSampleRate(rate)) << rate;
    }
    // 44100.5 shows that a rate close to a valid one is not rounded to it, and 11025 and 96000
    // that ordinary audio rates outside the list are refused as well.
    for (double rate : {0.0, -16000.0, 11025.0, 44100.5, 96000.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(AudioFormatConverter::isValidSampleRate(rate)) << rate;
    }
}

TEST(AudioFormatConverterTest, TargetIsPackedInterleaved16BitWithTheSourceChannels) {
    testing::LoggerCapture capture;
    for (std::uint32_t channels : {1u, 2u}) {
        auto converter = makeConverter(48000.0, 16000.0, channels);
        ASSERT_TRUE(converter);
        // Written out by hand, because int16Format takes its answer from the code under test. For
        // stereo, both the packet and the frame are 2 * 2 = 4 bytes.
        const AudioStreamBasicDescription expected{
            16000.0, hal::kAudioFormatLinearPCM, 12, 2 * channels, 1, 2 * channels, channels, 16, 0};
        EXPECT_EQ(converter->targetFormatDescription(), expected);
        EXPECT_EQ(converter->sourceFormatDescription(), floatFormat(48000.0, channels));
    }
}

TEST(AudioFormatConverterTest, LogsCreationAndAnnouncesUpsamplingOnly) {
    const struct {
        double from;
        double to;
        bool upsampling;
    } cases[] = {{48000.0, 16000.0, false}, {16000.0, 48000.0, true}, {44100.0, 44100.0, false}};
    for (const auto& c : cases) {
        // A new capture for each case keeps the line count to a single creation.
        testing::LoggerCapture capture;
        auto converter = AudioFormatConverter::toSampleRate(c.to, floatFormat(c.from, 2));
        ASSERT_TRUE(converter.hasValue());
        const auto lines = capture->lines();
        // Equal rates do not count as upsampling, so 44100 to 44100 logs just the creation line.
        // The assertion is fatal because lines[1] is read further down for an upsampling case.
        ASSERT_EQ(lines.size(), c.upsampling ? 2u : 1u) << c.from << " to " << c.to;
        EXPECT_EQ(lines[0].type, MessageType::debug);
        EXPECT_EQ(lines[0].message, "Audio converter created");
        EXPECT_EQ(lines[0].context, (LogContext{{"source_sample_rate", formatDouble(c.from)},
                                                {"target_sample_rate", formatDouble(c.to)},
                                                {"source_channels", "2"},
                                                {"target_channels", "2"}}));
        if (c.upsampling) {
            EXPECT_EQ(lines[1].type, MessageType::info);
            EXPECT_EQ(
                lines[1].message,
                "Upsampling audio - this doesn't add frequency content above the original Nyquist limit");
            // The rates are literals because 16000 to 48000 is the one upsampling row. Another
            // such row would need them taken from c.from and c.to.
            EXPECT_EQ(lines[1].context, (LogContext{{"source_rate", "16000.0"}, {"target_rate", "48000.0"}}));
        }
    }
}

TEST(AudioFormatConverterTest, RefusesFormatsItCannotConvert) {
    // The format is taken by value, so each row alters its own copy and the shared source stays
    // valid for the rows after it.
    auto with = [](AudioStreamBasicDescription format, auto change) {
        change(format);
        return format;
    };
    // This source and target form a pair that differs only in rate and sample type, and most rows
    // break one field of it. With two float channels a frame is 8 bytes, so a frame size of 6
    // contradicts the rest of the description.
    const auto source = floatFormat(48000.0, 2);
    const auto target = int16Format(16000.0, 2);
    // The row without channels sets both sides to zero, so the counts agree and the refusal has to
    // come from the zero itself. In the last row the two formats differ in channel count, 2
    // against 1, and that mismatch is reported as creationFailed instead of invalidFormat.
    const struct {
        const char* name;
        AudioStreamBasicDescription source;
        AudioStreamBasicDescription target;
        AudioConverterError error;
    } cases[] = {
        {"not linear PCM", with(source, [](auto& f) { f.mFormatID = hal::fourCharCode("aac "); }), target,
         AudioConverterError::invalidFormat},
        {"big-endian", with(source, [](auto& f) { f.mFormatFlags |= hal::kAudioFormatFlagIsBigEndian; }),
         target, AudioConverterError::invalidFormat},
        {"non-interleaved",
         with(source, [](auto& f) { f.mFormatFlags |= hal::kAudioFormatFlagIsNonInterleaved; }), target,
         AudioConverterError::invalidFormat},
        {"24-bit float", with(source, [](auto& f) { f.mBitsPerChannel = 24; }), target,
         AudioConverterError::invalidFormat},
        {"frame size not channels × sample size", with(source, [](auto& f) { f.mBytesPerFrame = 6; }), target,
         AudioConverterError::invalidFormat},
        {"no bytes per frame", with(source, [](auto& f) { f.mBytesPerFrame = 0; }), target,
         AudioConverterError::invalidFormat},
        {"rate 0", with(source, [](auto& f) { f.mSampleRate = 0.0; }), target,
         AudioConverterError::invalidFormat},
        {"rate NaN", with(source, [](auto& f) { f.mSampleRate = std::numeric_limits<double>::quiet_NaN(); }),
         target, AudioConverterError::invalidFormat},
        {"no channels", floatFormat(48000.0, 0), int16Format(16000.0, 0), AudioConverterError::invalidFormat},
        {"float target", source, floatFormat(16000.0, 2), AudioConverterError::invalidFormat},
        {"target rate 0", source, int16Format(0.0, 2), AudioConverterError::invalidFormat},
        {"channel count changes", source, int16Format(16000.0, 1), AudioConverterError::creationFailed},
    };
    for (const auto& c : cases) {
        testing::LoggerCapture capture;
        // create is used here because it accepts both formats, so a row can break the target too.
        // toSampleRate is given only a rate and a source.
        auto converter = AudioFormatConverter::create(c.source, c.target);
        ASSERT_FALSE(converter.hasValue()) << c.name;
        EXPECT_EQ(converter.error(), c.error) << c.name;
        // A refusal is reported through the returned error alone: neither the creation line nor an
        // error line may be logged.
        EXPECT_TRUE(capture->lines().empty()) << c.name;
    }
    EXPECT_EQ(describe(AudioConverterError::invalidFormat), "invalidFormat");
    EXPECT_EQ(describe(AudioConverterError::creationFailed), "creationFailed");
}

TEST(AudioFormatConverterTest, OutputCapacityDividesFirstThenMultipliesAndRoundsUp) {
    // The capacity is frames * to / from, rounded up to a whole frame. 9600 frames from 48000 to
    // 44100 give 8820, and 100 frames from 48000 to 22050 give 45.94, hence 46. A single frame
    // from 48000 to 8000 gives a sixth of a frame, which still needs room for 1. Exact results
    // such as 8820 frames becoming 9600 must not gain a frame through floating-point error.
    const struct {
        double from;
        double to;
        std::uint64_t frames;
        std::uint64_t capacity;
    } cases[] = {{48000.0, 16000.0, 9600, 3200}, {48000.0, 44100.0, 9600, 8820},
                 {44100.0, 48000.0, 8820, 9600}, {48000.0, 48000.0, 9600, 9600},
                 {48000.0, 8000.0, 1, 1},        {44100.0, 16000.0, 4410, 1600},
                 {48000.0, 22050.0, 100, 46}};
    for (const auto& c : cases) {
        testing::LoggerCapture capture;
        auto converter = makeConverter(c.from, c.to, 1);
        ASSERT_TRUE(converter);
        EXPECT_EQ(converter->outputCapacity(c.frames), c.capacity) << c.from << " to " << c.to;
    }
}

// 48 kHz stereo float in 9600-frame chunks to 16 kHz: buffers are made on the first chunk only,
// a larger chunk replaces them, a smaller one reuses them.
TEST(AudioFormatConverterTest, BuffersAreMadeOnceAndOnlyEverGrow) {
    testing::LoggerCapture capture;
    auto converter = makeConverter(48000.0, 16000.0, 2);
    ASSERT_TRUE(converter);
    // Holds 48000 stereo frames, which divide evenly into five chunks of 9600, ten of 4800 or four
    // of 12000.
    const std::vector<float> samples(2 * 9600 * 5, 0.25f);
    convertInChunks(*converter, samples, 9600);
    auto allocations = capture->linesWithMessage("Allocated converter buffers");
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].type, MessageType::debug);
    EXPECT_EQ(allocations[0].context,
              (LogContext{{"input_frame_capacity", "9600"}, {"output_frame_capacity", "3200"}}));

    // The capture still holds the first allocation line, so a count that stays at 1 shows that the
    // smaller chunks allocated nothing.
    convertInChunks(*converter, samples, 4800);
    EXPECT_EQ(capture->linesWithMessage("Allocated converter buffers").size(), 1u);
    convertInChunks(*converter, samples, 12000);
    allocations = capture->linesWithMessage("Allocated converter buffers");
    // The count covers the whole test: one allocation for 9600 frames and one for 12000, although
    // four chunks of 12000 were fed. The output side grows along with the input, 12000 / 3 = 4000.
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[1].context,
              (LogContext{{"input_frame_capacity", "12000"}, {"output_frame_capacity", "4000"}}));
    EXPECT_TRUE(capture->linesWithMessage("Audio conversion produced no output").empty());
}

// While the resampler fills its filter nothing may come out: then the handler is not called, the
// call says so, and the input is not lost (it comes out with later chunks).
TEST(AudioFormatConverterTest, NoOutputReturnsFalseWithoutCallingTheHandler) {
    testing::LoggerCapture capture;
    auto converter = makeConverter(48000.0, 8000.0, 1);
    ASSERT_TRUE(converter);
    // 48 mono frames are 1 ms at 48 kHz and could give at most 8 frames at 8 kHz, too few for the
    // filter to release anything yet.
    const std::vector<float> chunk(48, 0.5f);
    bool called = false;
    EXPECT_FALSE(converter->transform(reinterpret_cast<const std::uint8_t*>(chunk.data()), 48 * 4,
                                      [&](const std::uint8_t*, std::int64_t) { called = true; }));
    EXPECT_FALSE(called);
    const auto lines = capture->linesWithMessage("Audio conversion produced no output");
    ASSERT_EQ(lines.size(), 1u);
    // The line is logged as an error although the input is kept. The status tells that the
    // resampler merely ran out of input, and no error object comes with it.
    EXPECT_EQ(lines[0].type, MessageType::error);
    EXPECT_EQ(lines[0].value("input_frames"), "48");
    EXPECT_EQ(lines[0].value("output_capacity"), "8");
    EXPECT_EQ(lines[0].value("status"), "inputRanDry");
    EXPECT_EQ(lines[0].value("error"), "nil");

    // 48000 frames of 0.5 later, most of the 8000 frames have come out (the rest is the filter's
    // delay) and they settle at 0.5.
    const std::vector<float> more(48000, 0.5f);
    // The same converter goes on from the first 48 frames. 0.5 of full scale is 0.5 * 32768 =
    // 16384, and the margin of 2 steps leaves room for filter ripple.
    const auto out = convertInChunks(*converter, more, 480);
    EXPECT_GT(out.size(), 6000u);
    EXPECT_NEAR(out.back(), 16384, 2);
}

TEST(AudioFormatConverterTest, ChunkThatIsNotWholeFramesIsRefused) {
    testing::LoggerCapture capture;
    auto converter = makeConverter(48000.0, 16000.0, 2);
    ASSERT_TRUE(converter);
    const std::vector<float> chunk(100, 0.0f);
    // A stereo float frame is 8 bytes, so 12 bytes are one and a half frames. -8 is a multiple of
    // the frame size and has to be refused for its sign, and an empty chunk is refused and logged
    // in the same way.
    for (std::int64_t count : {std::int64_t{0}, std::int64_t{-8}, std::int64_t{12}}) {
        bool called = false;
        EXPECT_FALSE(converter->transform(reinterpret_cast<const std::uint8_t*>(chunk.data()), count,
                                          [&](const std::uint8_t*, std::int64_t) { called = true; }));
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(capture->linesWithMessage("Audio chunk is not a whole number of frames").size(), 3u);
}

// At equal rates only the sample type changes: rounded to the nearest step, clipped at full scale
// (never wrapped), NaN and infinities included.
TEST(AudioFormatConverterTest, FloatTo16BitRoundsAndClips) {
    testing::LoggerCapture capture;
    auto converter = makeConverter(48000.0, 48000.0, 1);
    ASSERT_TRUE(converter);
    // One step of the 16-bit scale, so 1.4 steps must round to 1, 1.6 to 2 and -1.6 to -2.
    const float step = 1.0f / 32768.0f;
    std::vector<float> in{0.0f,  1.4f * step, 1.6f * step, -1.6f * step, 0.5f,  -0.5f, 0.99999f, 1.0f,
                          -1.0f, 1.5f,        -1.5f,       1e9f,         -1e9f, 0.25f, 0.0f,     0.0f};
    // The range is lopsided: -1.0 maps exactly to -32768, while 1.0 would be 32768 and is clipped
    // to 32767. 0.99999 is about 32767.67 steps, which rounds up to 32768 and is clipped too.
    const std::vector<std::int16_t> expected{0,     1,      2,     -2,     16384, -16384, 32767,
                                             32767, -32768, 32767, -32768, 32767, -32768, 8192};
    // Zeros extend the input to four full chunks of 16. Only the first 14 outputs are compared,
    // starting at the very first one, so conversion at equal rates must not shift the samples.
    in.resize(64, 0.0f);
    const auto out = convertInChunks(*converter, in, 16);
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + static_cast<long>(expected.size())),
              expected);
}

// A sine fitted at exactly `frequency` by least squares: the returned SNR (dB) compares the fitted
// sine with everything else in the signal, so a wrong frequency, clicks, gaps or noise all lower it.
struct SineFit {
    double amplitude;
    double snrDb;
};
// Fits a * sin + b * cos, which covers every phase, so callers need not know where in the cycle
// the signal starts. The signal must not be empty, and a frequency of 0 or half the rate makes the
// sine terms vanish and leaves det at or near zero. The model has no constant term, so an offset
// in the signal counts as noise.
SineFit fitSine(const std::vector<double>& signal, double frequency, double rate) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double s = std::sin(phase);
        const double c = std::cos(phase);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += signal[i] * s;
        yc += signal[i] * c;
    }
    // Solves the two normal equations by Cramer's rule. sc corrects for sine and cosine not being
    // quite orthogonal when the signal does not span whole cycles.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double fitted = 0, residual = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double model = a * std::sin(phase) + b * std::cos(phase);
        fitted += model * model;
        residual += (signal[i] - model) * (signal[i] - model);
    }
    // The amplitude is the length of the vector (a, b), whatever the phase. The ratio is one of
    // energies, hence the factor 10: 90 dB means that the residual holds a billionth of the fitted
    // energy.
    return {std::hypot(a, b), 10.0 * std::log10(fitted / residual)};
}

// A 1 kHz sine at 48 kHz, converted to 16 kHz in 0.2 s chunks, keeps its frequency and level, with
// both channels kept apart and no clicks at chunk boundaries: at least 90 dB SNR.
TEST(AudioFormatConverterTest, SineKeepsFrequencyAndSnrAcrossChunks) {
    for (std::uint32_t channels : {1u, 2u}) {
        testing::LoggerCapture capture;
        auto converter = makeConverter(48000.0, 16000.0, channels);
        ASSERT_TRUE(converter);
        const std::size_t frames = 48000 * 3;
        // The channels differ in level by 0.1 and in phase by 1 radian. Mixing them would still
        // give a clean 1 kHz sine with a high SNR, so the amplitude check with its margin of 0.01
        // is what exposes swapped or blended channels.
        const double amplitudes[2] = {0.8, 0.7};
        std::vector<float> in(frames * channels);
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                const double phase = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0;
                in[i * channels + ch] = static_cast<float>(amplitudes[ch] * std::sin(phase + ch * 1.0));
            }
        }
        const auto out = convertInChunks(*converter, in, 9600);
        const std::size_t outFrames = out.size() / channels;
        // Three seconds make 48000 output frames at 16 kHz. The filter may keep back fewer than
        // 1600 of them, and the output may not exceed the ratio of the rates.
        EXPECT_GT(outFrames, 16000u * 3 - 1600) << "more than 0.1 s held back";
        EXPECT_LE(outFrames, 16000u * 3);

        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            // Skip the first 0.1 s, where the filter fills.
            std::vector<double> signal;
            for (std::size_t i = 1600; i < outFrames; ++i) {
                signal.push_back(out[i * channels + ch] / 32768.0);
            }
            // The signal starts 1600 frames into the output, but fitSine counts from zero; the
            // free phase of the fit absorbs that shift. Over about 2.9 s, a model 1 Hz off drifts
            // through nearly three cycles and mostly cancels, which is what makes the fit
            // sensitive to frequency.
            const SineFit fit = fitSine(signal, 1000.0, 16000.0);
            EXPECT_GE(fit.snrDb, 90.0) << channels << " channels, channel " << ch;
            EXPECT_NEAR(fit.amplitude, amplitudes[ch], 0.01) << channels << " channels, channel " << ch;
            // A frequency off by 1 Hz would be far below the bar.
            EXPECT_LT(fitSine(signal, 1001.0, 16000.0).snrDb, 20.0);
        }
    }
}

// Chunk boundaries leave no trace: converting in chunks gives the very samples that converting all
// at once gives.
TEST(AudioFormatConverterTest, ChunkedOutputEqualsOneLongConversion) {
    testing::LoggerCapture capture;
    std::vector<float> in(2 * 44100 * 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The index runs over interleaved samples, so left and right get different values and a
        // channel mix-up changes the output.
        in[i] = static_cast<float>(0.6 * std::sin(static_cast<double>(i) * 0.0123) *
                                   std::cos(static_cast<double>(i) * 0.00071));
    }
    auto whole = makeConverter(44100.0, 16000.0, 2);
    auto chunked = makeConverter(44100.0, 16000.0, 2);
    ASSERT_TRUE(whole && chunked);
    const auto reference = convertInChunks(*whole, in, in.size() / 2);
    // 441 frames at 44.1 kHz are 10 ms, or 160 output frames, so 200 chunks cross 199 boundaries.
    // The reference above is fed all 88200 frames in one call.
    const auto pieces = convertInChunks(*chunked, in, 441);
    // The two runs may keep back different amounts at the end, so only their common beginning is
    // compared. It must exceed 30000 of the 32000 possible stereo frames, so that a short output
    // cannot pass unnoticed.
    const std::size_t common = std::min(reference.size(), pieces.size());
    ASSERT_GT(common, 2u * 30000u);
    EXPECT_TRUE(std::equal(pieces.begin(), pieces.begin() + static_cast<long>(common), reference.begin()));
}

// At the end the resampler lets out what it held back: the whole input comes out, converted.
TEST(AudioFormatConverterTest, FinishingLetsOutWhatTheResamplerHeldBack) {
    testing::LoggerCapture capture;
    auto converter = makeConverter(48000.0, 16000.0, 1);
    ASSERT_TRUE(converter);
    std::vector<float> in(48000, 0.25f);  // one second
    auto out = convertInChunks(*converter, in, 9600);
    const std::size_t beforeFinish = out.size();
    EXPECT_LT(beforeFinish, 16000u - 100) << "nothing was held back: this case shows nothing";
    EXPECT_TRUE(converter->finish([&](const std::uint8_t* data, std::int64_t size) {
        const std::size_t before = out.size();
        out.resize(before + static_cast<std::size_t>(size) / 2);
        std::memcpy(out.data() + before, data, static_cast<std::size_t>(size));
    }));
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    // The input's level holds up to where its end rings through the filter.
    EXPECT_NEAR(out[out.size() - 200], 8192, 2);
}

TEST(AudioFormatConverterTest, Converts16BitIntegerSourcesToo) {
    testing::LoggerCapture capture;
    // int16Format, used elsewhere to describe a target, describes the source here.
    auto converter = AudioFormatConverter::toSampleRate(16000.0, int16Format(48000.0, 1));
    ASSERT_TRUE(converter.hasValue());
    std::vector<std::int16_t> in(48000);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::int16_t>(std::lrint(
            16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0)));
    }
    std::vector<double> out;
    // Ten chunks of 4800 mono frames, 2 bytes each. The loop has no check for a short tail, so the
    // input length must stay a multiple of 4800.
    for (std::size_t start = 0; start < in.size(); start += 4800) {
        (*converter)
            ->transform(reinterpret_cast<const std::uint8_t*>(in.data() + start), 4800 * 2,
                        [&](const std::uint8_t* data, std::int64_t size) {
                            const auto* samples = reinterpret_cast<const std::int16_t*>(data);
                            for (std::int64_t i = 0; i < size / 2; ++i) {
                                out.push_back(samples[i] / 32768.0);
                            }
                        });
    }
    ASSERT_GT(out.size(), 14000u);
    // Drops the first 0.1 s, while the filter fills. The size assertion above guarantees that
    // begin() + 1600 lies within the data.
    const SineFit fit = fitSine(std::vector<double>(out.begin() + 1600, out.end()), 1000.0, 16000.0);
    EXPECT_NEAR(fit.amplitude, 16000.0 / 32768.0, 0.01);
    // The bar is lower than for float input: this sine is already rounded to whole steps and
    // reaches only about half of full scale, so rounding noise weighs more.
    EXPECT_GE(fit.snrDb, 80.0);
}

}  // namespace
}  // namespace tavrin
