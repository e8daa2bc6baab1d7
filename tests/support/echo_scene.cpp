/*
 * Synthesises echo scenes and measures them. espeak-ng's WAV output is parsed, resampled to the
 * scene rate and scaled to a peak; place() lays that speech into time windows, convolve() turns
 * the far end into its echo through roomResponse(), and addNoise() sums the parts into the
 * microphone signal. Fixed seeds make the reflections and the noise repeat from run to run.
 * Without espeak-ng the speech is empty and the scenes are built from silence and noise.
 */
#include "support/echo_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "support/subprocess.h"

namespace tavrin::testing {

namespace {

constexpr char kFarText[] =
    "The quarterly figures came in late again, so the review moves to Thursday afternoon. "
    "Please bring the revised budget and the notes from the supplier meeting.";
constexpr char kNearText[] =
    "Yes, that works for me. I will send the slides tonight and call the warehouse in the morning. "
    "Anything else before we finish?";

// The bytes 80 BB 00 00 give 0xBB80, which is 48000. Going through unsigned char stops a byte of
// 0x80 or more from setting the higher bits. The caller keeps at + size within the string, and
// size at 4 or less.
std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// A 16-bit mono WAV as espeak-ng writes it to a pipe (its data chunk's size is not known then: the
// data is the rest of the file), at its own rate.
std::vector<float> wavSamples(const std::string& wav, std::uint32_t& rate) {
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) {
        return {};
    }
    rate = littleEndian(wav, 24, 4);
    // Chunks start after the 12 bytes of "RIFF", size and "WAVE". A 16-byte format chunk moves the
    // search to 12 + 8 + 16 = 36.
    std::size_t at = 12;
    while (at + 8 <= wav.size() && wav.compare(at, 4, "data") != 0) {
        at += 8 + littleEndian(wav, at + 4, 4);
    }
    // Steps over the data chunk's ID and size. If no data chunk was found, this lands past the end
    // and the result is empty.
    at += 8;
    std::vector<float> samples;
    for (; at + 2 <= wav.size(); at += 2) {
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(littleEndian(wav, at, 2))) / 32768.0F);
    }
    return samples;
}

// Linear interpolation: the speech is a test signal, not for listening.
std::vector<float> resampled(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to) {
    // Multiplies before dividing to keep the precision: 22050 samples at 22050 Hz become 48000
    // frames. `from` must not be 0, which spokenText() checks beforehand.
    const std::size_t frames = samples.size() * to / from;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double position = static_cast<double>(i) * from / to;
        const auto index = static_cast<std::size_t>(position);
        const double fraction = position - static_cast<double>(index);
        // The last sample has no successor and fades towards silence.
        const float next = index + 1 < samples.size() ? samples[index + 1] : 0.0F;
        out[i] = static_cast<float>((1.0 - fraction) * samples[index] + fraction * next);
    }
    return out;
}

// Fractions of a frame are cut off; 0.25 s is frame 12000. Seconds must not be negative, as the
// result is unsigned.
std::size_t frameAt(double seconds) {
    return static_cast<std::size_t>(seconds * kEchoSceneRate);
}

// `speech` from `from` to `to` seconds of the scene, taken from its start (repeated if short).
void place(std::vector<float>& into, const std::vector<float>& speech, SceneWindow window) {
    // Speech is empty when espeak-ng could not be run; the modulo below would then divide by zero.
    if (speech.empty()) {
        return;
    }
    for (std::size_t i = frameAt(window.from), j = 0; i < frameAt(window.to) && i < into.size(); ++i, ++j) {
        // Adds to what is there, and starts the speech over when the window is longer than it.
        into[i] += speech[j % speech.size()];
    }
}

}  // namespace

std::vector<float> spokenText(const std::string& voice, const std::string& text, float peak) {
    const RunResult spoken = runProgram("/usr/bin/espeak-ng", {"-v", voice, "-s", "165", "--stdout", text});
    if (!spoken.status.exited || spoken.status.code != 0) {
        return {};
    }
    std::uint32_t rate = 0;
    std::vector<float> samples = wavSamples(spoken.out, rate);
    if (samples.empty() || rate == 0) {
        return {};
    }
    samples = resampled(samples, rate, kEchoSceneRate);
    float loudest = 0.0F;
    for (float sample : samples) {
        loudest = std::max(loudest, std::abs(sample));
    }
    // Silence has no peak to scale from and is returned as it is.
    if (loudest > 0.0F) {
        for (float& sample : samples) {
            sample *= peak / loudest;
        }
    }
    return samples;
}

std::vector<float> roomResponse(double delaySeconds, unsigned seed) {
    const std::size_t direct = frameAt(delaySeconds);
    // Room for the direct sound, 120 ms of reflections and one more frame, so that a reflection at
    // the far end of the range still has an index.
    std::vector<float> response(direct + frameAt(0.12) + 1, 0.0F);
    response[direct] = 0.5F;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> when(0.002, 0.12);
    std::uniform_int_distribution<int> sign(0, 1);
    for (int reflection = 0; reflection < 80; ++reflection) {
        const double after = when(random);
        // Reflections fade by 60 dB in about 0.2 s, as in a furnished room.
        const double level = 0.12 * std::exp(-after * 3.0 * std::log(10.0) / 0.2);
        // Adds, since two reflections may fall on the same frame. The random sign lets them cancel
        // as well as build up. At 0.1 s the level has dropped by 30 dB, from 0.12 to about 0.0038.
        response[direct + frameAt(after)] += static_cast<float>(sign(random) != 0 ? level : -level);
    }
    return response;
}

std::vector<float> convolve(std::span<const float> signal, std::span<const float> response) {
    std::vector<float> out(signal.size(), 0.0F);
    for (std::size_t tap = 0; tap < response.size(); ++tap) {
        // A room response is nearly all zeros: with a delay of 0.25 s it has 17761 taps, of which
        // at most 81 are set. Skipping the rest is what makes this direct convolution affordable.
        if (response[tap] == 0.0F) {
            continue;
        }
        // Starting at `tap` keeps i - tap from going below zero; what would ring on past the
        // signal's end is dropped.
        for (std::size_t i = tap; i < signal.size(); ++i) {
            out[i] += response[tap] * signal[i - tap];
        }
    }
    return out;
}

namespace {

// espeak-ng runs once per process for this text, and later scenes share the result, even an empty
// one.
const std::vector<float>& farSpeech() {
    static const std::vector<float> far = spokenText("en-us+f3", kFarText);
    return far;
}

// The near end and the echo must already be as long as the reference, which sets the number of
// frames.
void addNoise(EchoScene& scene) {
    const std::size_t frames = scene.reference.size();
    scene.microphone.resize(frames);
    std::mt19937 random(37);
    std::normal_distribution<float> noise(0.0F, 3e-4F);  // about -70 dBFS
    for (std::size_t i = 0; i < frames; ++i) {
        scene.microphone[i] = scene.nearEnd[i] + scene.echo[i] + noise(random);
    }
}

}  // namespace

EchoScene echoScene(double delaySeconds) {
    const std::vector<float>& far = farSpeech();
    static const std::vector<float> near = spokenText("en-gb", kNearText, 0.35F);
    EchoScene scene;
    // A quarter of a second follows the last window: 8.75 s, or 420000 frames.
    const std::size_t frames = frameAt(kNearAloneWindow.to + 0.25);
    scene.reference.assign(frames, 0.0F);
    place(scene.reference, far, {0.0, kDoubleTalkWindow.to});
    scene.nearEnd.assign(frames, 0.0F);
    place(scene.nearEnd, near, kDoubleTalkWindow);
    place(scene.nearEnd, near, kNearAloneWindow);
    // The sign is tested first because roomResponse() cannot take a negative delay.
    scene.echo = delaySeconds < 0 ? std::vector<float>(frames, 0.0F)
                                  : convolve(scene.reference, roomResponse(delaySeconds));
    addNoise(scene);
    return scene;
}

EchoScene movingEchoScene(double before, double after, double change, double seconds) {
    EchoScene scene;
    const std::size_t frames = frameAt(seconds);
    scene.reference.assign(frames, 0.0F);
    place(scene.reference, farSpeech(), {0.0, seconds});
    scene.nearEnd.assign(frames, 0.0F);
    scene.echo = convolve(scene.reference, roomResponse(before));
    const std::vector<float> moved = convolve(scene.reference, roomResponse(after));
    // Both echoes are computed over the whole scene and the second replaces the first from
    // `change` on, so it arrives with its reflections already built up, while the first one's tail
    // is cut. `change` must not lie after `seconds`, or the copy would start past the end.
    std::copy(moved.begin() + static_cast<std::ptrdiff_t>(frameAt(change)), moved.end(),
              scene.echo.begin() + static_cast<std::ptrdiff_t>(frameAt(change)));
    addNoise(scene);
    return scene;
}

std::span<const float> sceneWindow(std::span<const float> signal, SceneWindow window) {
    // Clamping both ends shortens a window that runs past the signal, down to an empty span. The
    // window must not end before it starts.
    const std::size_t from = std::min(frameAt(window.from), signal.size());
    const std::size_t to = std::min(frameAt(window.to), signal.size());
    return signal.subspan(from, to - from);
}

double energyRatioDecibels(std::span<const float> before, std::span<const float> after) {
    const auto energy = [](std::span<const float> signal) {
        // The tiny starting value keeps the ratio finite when a signal is silent; two silent
        // signals give 0 dB. A residue at a tenth of the amplitude has a hundredth of the energy,
        // which gives 20 dB.
        return std::accumulate(signal.begin(), signal.end(), 1e-20,
                               [](double sum, float sample) { return sum + double{sample} * sample; });
    };
    return 10.0 * std::log10(energy(before) / energy(after));
}

double correlation(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) {
        return 0.0;
    }
    double meanA = 0.0;
    double meanB = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        meanA += a[i];
        meanB += b[i];
    }
    meanA /= static_cast<double>(n);
    meanB /= static_cast<double>(n);
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - meanA) * (b[i] - meanB);
        aa += (a[i] - meanA) * (a[i] - meanA);
        bb += (b[i] - meanB) * (b[i] - meanB);
    }
    // A constant signal has no variance to divide by and counts as uncorrelated.
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace tavrin::testing
