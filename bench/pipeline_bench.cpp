// How fast the capture pipeline runs, as multiples of real time on one core: the I/O callback, the
// chunk ring, the converter and the stdout writer (to /dev/null), fed 48 kHz stereo float in blocks
// of 512 frames, as the audio server delivers it. Beside it, the resamplers Debian ships, each
// turning 0.2 s chunks of 48 kHz stereo float into 16 kHz 16-bit at comparable quality, with their
// measured quality:
//   x_realtime    seconds of audio per second of CPU time
//   snr_1k_db     a 1 kHz sine against the best-fitting 1 kHz sine, everything else counted as noise
//   gain_7k_db    the level of a 7 kHz sine after conversion (near the top of the 8 kHz band)
//   alias_9k_db   how far a 9 kHz sine (above the 8 kHz limit) is kept from folding back to 7 kHz;
//                 94 means below half a 16-bit step, the most 16-bit output can show

#include <fcntl.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/binary_audio_output_handler.h"
#include "core/audio_recorder.h"
#include "output/tavrin_logger.h"

namespace {

using namespace tavrin;

// Two kinds of run share one signal and one speed counter. A resampler run times a converter from
// a factory over the signal, then asks the same factory for new converters and rates them by
// fitting sines to their output. A pipeline run starts an AudioRecorder on a fake device and feeds
// it by calling the registered callback directly, so recording must have started before the first
// block and stops after the last.
constexpr double kSourceRate = 48000.0;
constexpr double kTargetRate = 16000.0;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kChunkFrames = 9600;  // 0.2 s
constexpr std::size_t kBlockFrames = 512;   // one audio server cycle
// Four seconds, which is exactly 20 chunks of 9600 or 375 blocks of 512. The loops take whole
// chunks or blocks only, so a length that is not a multiple of both would leave its tail
// unprocessed.
constexpr std::size_t kSignalFrames = 48000 * 4;

std::vector<float> stereoSine(double frequency, double amplitude, std::size_t frames) {
    std::vector<float> samples(frames * kChannels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kSourceRate;
        samples[i * kChannels] = static_cast<float>(amplitude * std::sin(phase));
        // The second channel runs 0.5 radians ahead, so the two channels carry different samples;
        // the quality figures read channel 0 alone.
        samples[i * kChannels + 1] = static_cast<float>(amplitude * std::sin(phase + 0.5));
    }
    return samples;
}

// Music-like material: a few tones and some noise, for the speed runs.
const std::vector<float>& programme() {
    // Built on the first call and shared from then on. Callers fetch it before their timing loop,
    // so building it is not counted.
    static const std::vector<float> samples = [] {
        std::vector<float> s = stereoSine(440.0, 0.3, kSignalFrames);
        const auto high = stereoSine(5300.0, 0.1, kSignalFrames);
        std::uint32_t noise = 1;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Unsigned arithmetic wraps at 2^32, and the fixed start value gives the same noise in
            // every run.
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits over 2^24 give 0 to just under 1, so the noise stays within 0.025
            // either way. With tones of 0.3 and 0.1 the sum cannot pass 0.425, well clear of
            // clipping.
            s[i] += high[i] + 0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
        }
        return s;
    }();
    return samples;
}

// The amplitude of the best-fitting sine at `frequency` in one channel of interleaved 16-bit audio,
// and the power of what is left.
struct Fit {
    double amplitude;
    // Both powers are plain sums over the same frames, not means; the frame count cancels out in
    // their ratio.
    double residualPower;
    double fittedPower;
};
// Least squares for y = a sin + b cos. Fitting both terms leaves the phase free, so a converter's
// constant delay does not count as error. There must be more than skipFrames frames, or the sums
// stay zero and the division by det yields no number.
Fit fitSine(const std::vector<std::int16_t>& out, std::size_t channel, double frequency,
            std::size_t skipFrames) {
    const std::size_t frames = out.size() / kChannels;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = skipFrames; i < frames; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kTargetRate;
        const double y = out[i * kChannels + channel] / 32768.0;
        ss += std::sin(phase) * std::sin(phase);
        cc += std::cos(phase) * std::cos(phase);
        sc += std::sin(phase) * std::cos(phase);
        ys += y * std::sin(phase);
        yc += y * std::cos(phase);
    }
    // Solves the two normal equations by Cramer's rule. Over many whole periods ss and cc each
    // come near half the frame count and sc near zero, so a is close to 2 * ys / frames.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double fitted = 0, residual = 0;
    // A second pass is needed because the model is known only once the sums are complete. Whatever
    // it does not explain, such as noise, distortion and rounding, lands in the residual.
    for (std::size_t i = skipFrames; i < frames; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kTargetRate;
        const double model = a * std::sin(phase) + b * std::cos(phase);
        const double y = out[i * kChannels + channel] / 32768.0;
        fitted += model * model;
        residual += (y - model) * (y - model);
    }
    // The amplitude does not depend on the phase: a = 0.48 and b = 0.64 give 0.8.
    return {std::hypot(a, b), residual, fitted};
}

// One resampler under test: converts one chunk of interleaved stereo float to 16-bit, appending
// to `out`.
using Convert = std::function<void(const float* in, std::size_t frames, std::vector<std::int16_t>& out)>;
using MakeConverter = std::function<Convert()>;

// The chunks go in order through one converter, which keeps its filter state between calls.
// Nothing is flushed at the end, so what the filter still holds is missing from the result.
std::vector<std::int16_t> convertAll(const Convert& convert, const std::vector<float>& in) {
    std::vector<std::int16_t> out;
    for (std::size_t start = 0; start + kChunkFrames <= in.size() / kChannels; start += kChunkFrames) {
        convert(in.data() + start * kChannels, kChunkFrames, out);
    }
    return out;
}

// Each sine gets a new converter, so no filter state from the timed run or the sine before it
// leaks into the figure.
void reportQuality(benchmark::State& state, const MakeConverter& make) {
    const auto sine = convertAll(make(), stereoSine(1000.0, 0.8, kSignalFrames));
    // Skipping 1600 output frames, 0.1 s at 16 kHz, keeps the filter's start-up out of the fit.
    const Fit fit = fitSine(sine, 0, 1000.0, 1600);
    state.counters["snr_1k_db"] = 10.0 * std::log10(fit.fittedPower / fit.residualPower);
    const auto edge = convertAll(make(), stereoSine(7000.0, 0.8, kSignalFrames));
    // Relative to the input's 0.8, so 0 dB means unchanged and an amplitude of 0.4 would read
    // about -6 dB.
    state.counters["gain_7k_db"] = 20.0 * std::log10(fitSine(edge, 0, 7000.0, 1600).amplitude / 0.8);
    const auto high = convertAll(make(), stereoSine(9000.0, 0.8, kSignalFrames));
    // 9 kHz folds to 16 - 9 = 7 kHz, so the fit looks there. The floor of half a step also keeps
    // the division finite for a silent output; it gives 20 log10(0.8 * 65536), about 94 dB.
    const double alias = std::max(fitSine(high, 0, 7000.0, 1600).amplitude, 0.5 / 32768.0);
    state.counters["alias_9k_db"] = 20.0 * std::log10(0.8 / alias);
}

void runResampler(benchmark::State& state, const MakeConverter& make) {
    const auto& in = programme();
    Convert convert = make();
    std::vector<std::int16_t> out;
    // Room for as many samples as go in, about three times what comes out; clear() keeps it, so
    // the timed loop does not reallocate this vector.
    out.reserve(in.size());
    std::size_t frames = 0;
    for (auto _ : state) {
        out.clear();
        for (std::size_t start = 0; start + kChunkFrames <= in.size() / kChannels; start += kChunkFrames) {
            convert(in.data() + start * kChannels, kChunkFrames, out);
            frames += kChunkFrames;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counter divides the seconds of audio by the measured time: one pass is 4 s, so
    // passes of 20 ms read as 200.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / kSourceRate, benchmark::Counter::kIsRate);
    // Runs after the timing loop, so the quality measurement does not affect the speed.
    reportQuality(state, make);
}

// libsoxr as the converter sets it up: high quality (20-bit), linear phase, no dither.
Convert makeSoxr(unsigned long recipe) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    // One thread, to compare with the others on a single core.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // std::function needs a copyable callable, so the state sits in a shared_ptr: copies of the
    // converter share one filter state, and the last one frees it.
    std::shared_ptr<soxr> resampler(
        soxr_create(kSourceRate, kTargetRate, kChannels, nullptr, &io, &quality, &runtime), soxr_delete);
    return [resampler](const float* in, std::size_t frames, std::vector<std::int16_t>& out) {
        const std::size_t before = out.size();
        const std::size_t capacity = static_cast<std::size_t>(std::ceil(kTargetRate / kSourceRate * frames));
        // Grown to the full 3200 frames of a 9600-frame chunk first, then cut to what was
        // produced, since the filter's delay can make a chunk yield fewer.
        out.resize(before + capacity * kChannels);
        std::size_t produced = 0;
        soxr_process(resampler.get(), in, frames, nullptr, out.data() + before, capacity, &produced);
        out.resize(before + produced * kChannels);
    };
}

// libsamplerate's sinc converter, then its own float to 16-bit conversion (which clips).
Convert makeSamplerate(int type) {
    int error = 0;
    std::shared_ptr<SRC_STATE> state(src_new(type, kChannels, &error), src_delete);
    // Kept between calls, so that chunks of equal size allocate it only once.
    auto scratch = std::make_shared<std::vector<float>>();
    return [state, scratch](const float* in, std::size_t frames, std::vector<std::int16_t>& out) {
        const std::size_t capacity =
            static_cast<std::size_t>(std::ceil(kTargetRate / kSourceRate * frames)) + 16;
        scratch->resize(capacity * kChannels);
        // Zeroed fields leave end_of_input at 0: more chunks follow, and the filter keeps its tail
        // for the next call.
        SRC_DATA data{};
        data.data_in = in;
        data.input_frames = static_cast<long>(frames);
        data.data_out = scratch->data();
        data.output_frames = static_cast<long>(capacity);
        data.src_ratio = kTargetRate / kSourceRate;
        src_process(state.get(), &data);
        const std::size_t before = out.size();
        out.resize(before + static_cast<std::size_t>(data.output_frames_gen) * kChannels);
        // The count is in samples, not frames, hence the factor of the channels.
        src_float_to_short_array(scratch->data(), out.data() + before,
                                 static_cast<int>(data.output_frames_gen * kChannels));
    };
}

// speexdsp's resampler, then a rounding, clipping float to 16-bit conversion.
Convert makeSpeex(int quality) {
    int error = 0;
    std::shared_ptr<SpeexResamplerState> state(
        speex_resampler_init(kChannels, static_cast<spx_uint32_t>(kSourceRate),
                             static_cast<spx_uint32_t>(kTargetRate), quality, &error),
        speex_resampler_destroy);
    // Starts the output past the filter's leading zeros, so it must come before the first chunk.
    speex_resampler_skip_zeros(state.get());
    auto scratch = std::make_shared<std::vector<float>>();
    return [state, scratch](const float* in, std::size_t frames, std::vector<std::int16_t>& out) {
        const std::size_t capacity =
            static_cast<std::size_t>(std::ceil(kTargetRate / kSourceRate * frames)) + 16;
        scratch->resize(capacity * kChannels);
        spx_uint32_t inFrames = static_cast<spx_uint32_t>(frames);
        // In and out: the room in frames on entry, the frames written on return.
        spx_uint32_t outFrames = static_cast<spx_uint32_t>(capacity);
        speex_resampler_process_interleaved_float(state.get(), in, &inFrames, scratch->data(), &outFrames);
        const std::size_t before = out.size();
        out.resize(before + outFrames * kChannels);
        for (std::size_t i = 0; i < outFrames * kChannels; ++i) {
            const float scaled = std::nearbyint((*scratch)[i] * 32768.0f);
            // Clipping comes before the cast, because converting a float outside the 16-bit range
            // is undefined. Full scale shows the need: 1.0 scales to 32768 and becomes 32767.
            out[before + i] = static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, scaled)));
        }
    };
}

void BM_Resampler_soxr_HQ(benchmark::State& state) {
    runResampler(state, [] { return makeSoxr(SOXR_HQ); });
}
void BM_Resampler_soxr_VHQ(benchmark::State& state) {
    runResampler(state, [] { return makeSoxr(SOXR_VHQ); });
}
void BM_Resampler_libsamplerate_SincMedium(benchmark::State& state) {
    runResampler(state, [] { return makeSamplerate(SRC_SINC_MEDIUM_QUALITY); });
}
void BM_Resampler_libsamplerate_SincBest(benchmark::State& state) {
    runResampler(state, [] { return makeSamplerate(SRC_SINC_BEST_QUALITY); });
}
void BM_Resampler_speexdsp_Q8(benchmark::State& state) {
    runResampler(state, [] { return makeSpeex(8); });
}
void BM_Resampler_speexdsp_Q10(benchmark::State& state) {
    runResampler(state, [] { return makeSpeex(10); });
}

// A device that is alive at once, reports 48 kHz stereo float and lets the benchmark play the I/O
// thread by calling the registered callback itself.
class BenchHardware : public hal::AudioHardware {
  public:
    // Answers just the two selectors below and returns an error for others. The caller's buffer
    // must have room for the value.
    hal::OSStatus AudioObjectGetPropertyData(hal::AudioObjectID,
                                             const hal::AudioObjectPropertyAddress& address, std::uint32_t,
                                             const void*, std::uint32_t* ioDataSize, void* outData) override {
        if (address.mSelector == hal::kAudioDevicePropertyDeviceIsAlive) {
            const std::uint32_t alive = 1;
            std::memcpy(outData, &alive, sizeof alive);
            *ioDataSize = sizeof alive;
            return hal::kAudioHardwareNoError;
        }
        if (address.mSelector == hal::kAudioDevicePropertyStreamFormat) {
            // The 8 bytes per frame are two 32-bit channels; deliver sizes its buffer by the same
            // figure.
            const hal::AudioStreamBasicDescription format{
                kSourceRate, hal::kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
            std::memcpy(outData, &format, sizeof format);
            *ioDataSize = sizeof format;
            return hal::kAudioHardwareNoError;
        }
        return hal::kAudioHardwareUnknownPropertyError;
    }
    hal::OSStatus AudioObjectGetPropertyDataSize(hal::AudioObjectID, const hal::AudioObjectPropertyAddress&,
                                                 std::uint32_t, const void*, std::uint32_t*) override {
        return hal::kAudioHardwareUnknownPropertyError;
    }
    hal::OSStatus AudioObjectSetPropertyData(hal::AudioObjectID, const hal::AudioObjectPropertyAddress&,
                                             std::uint32_t, const void*, std::uint32_t,
                                             const void*) override {
        return hal::kAudioHardwareUnknownPropertyError;
    }
    hal::OSStatus AudioHardwareCreateProcessTap(const hal::CATapDescription&, hal::AudioObjectID*) override {
        return hal::kAudioHardwareUnsupportedOperationError;
    }
    hal::OSStatus AudioHardwareDestroyProcessTap(hal::AudioObjectID) override { return 0; }
    hal::OSStatus AudioHardwareCreateAggregateDevice(const hal::AggregateDeviceDescription&,
                                                     hal::AudioObjectID*) override {
        return hal::kAudioHardwareUnsupportedOperationError;
    }
    hal::OSStatus AudioHardwareDestroyAggregateDevice(hal::AudioObjectID) override { return 0; }
    // Keeps the callback and its client data for deliver; a later registration would replace them.
    hal::OSStatus AudioDeviceCreateIOProcID(hal::AudioObjectID, hal::AudioDeviceIOProc proc, void* clientData,
                                            hal::AudioDeviceIOProcID* outProcID) override {
        proc_ = proc;
        clientData_ = clientData;
        *outProcID = 1;
        return hal::kAudioHardwareNoError;
    }
    hal::OSStatus AudioDeviceStart(hal::AudioObjectID, hal::AudioDeviceIOProcID) override { return 0; }
    hal::OSStatus AudioDeviceStop(hal::AudioObjectID, hal::AudioDeviceIOProcID) override { return 0; }
    hal::OSStatus AudioDeviceDestroyIOProcID(hal::AudioObjectID, hal::AudioDeviceIOProcID) override {
        return 0;
    }

    // Needs a registered callback, as proc_ is called without a check. A block of 512 frames makes
    // 4096 bytes.
    void deliver(const float* samples, std::size_t frames) {
        hal::AudioBufferList list{1,
                                  {{2, static_cast<std::uint32_t>(frames * 8), const_cast<float*>(samples)}}};
        proc_(7, nullptr, &list, nullptr, nullptr, nullptr, clientData_);
    }

  private:
    hal::AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
};

// Log lines go nowhere, so that the figures measure the pipeline.
class QuietLogger : public TavrinLogger {
  public:
    void log(MessageType, std::string_view, const LogContext*) override {}
};

void runPipeline(benchmark::State& state, std::optional<double> targetRate) {
    // The logger is shared by the whole process and is set before the recorder is created, so its
    // start-up lines are dropped too.
    TavrinLogging::setLogger(std::make_shared<QuietLogger>());
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Declared before the recorder and therefore destroyed after it.
    BenchHardware hardware;
    auto recorder = AudioRecorder::create(hardware, 7, std::make_shared<BinaryAudioOutputHandler>(devNull),
                                          targetRate, 0.2, [](double) {});
    if (!recorder || !(*recorder)->startRecording()) {
        state.SkipWithError("the recorder did not start");
        return;
    }
    const auto& in = programme();
    std::size_t frames = 0;
    for (auto _ : state) {
        // Blocks follow each other without waiting for real time; that is what lets the figure
        // rise above 1.
        for (std::size_t start = 0; start + kBlockFrames <= in.size() / kChannels; start += kBlockFrames) {
            hardware.deliver(in.data() + start * kChannels, kBlockFrames);
            frames += kBlockFrames;
        }
    }
    (*recorder)->stopRecording();
    ::close(devNull);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / kSourceRate, benchmark::Counter::kIsRate);
}

void BM_Pipeline_48kStereoFloat_NoConversion(benchmark::State& state) {
    runPipeline(state, std::nullopt);
}
void BM_Pipeline_48kStereoFloat_To16kInt16(benchmark::State& state) {
    // The same rate as kTargetRate, so this figure can be set beside the resamplers'.
    runPipeline(state, 16000.0);
}

}  // namespace

// The unit changes only how times are printed, not x_realtime.
BENCHMARK(BM_Pipeline_48kStereoFloat_NoConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline_48kStereoFloat_To16kInt16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_soxr_HQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_soxr_VHQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_libsamplerate_SincMedium)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_libsamplerate_SincBest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_speexdsp_Q8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_speexdsp_Q10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
