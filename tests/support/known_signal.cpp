/*
 * Makes test sounds, writes them as WAV files and measures how a capture differs from the signal
 * that was played. findSignal() gives the pair of positions from which walkSignal() starts, and
 * soundingEnd() cuts off the silence at the capture's end. Samples are compared for exact
 * equality, so a capture that was resampled or scaled does not match. Eight equal samples in a row
 * count as having found the place in the signal.
 */
#include "support/known_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <unordered_map>

namespace tavrin::testing {

std::vector<float> knownSignal(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> magnitude(0.001f, 0.5f);
    std::vector<float> samples(frames);
    for (float& sample : samples) {
        // The magnitude starts at 0.001, so no sample is zero and a zero in a capture can be told
        // from the signal.
        sample = (random() & 1) ? magnitude(random) : -magnitude(random);
    }
    return samples;
}

std::vector<float> toneSamples(double frequency, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(48000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 48000));
    }
    return samples;
}

void writeWav(const std::string& path, const std::vector<float>& samples, int channels) {
    std::ofstream file(path, std::ios::binary);
    auto put32 = [&](std::uint32_t value) { file.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&](std::uint16_t value) { file.write(reinterpret_cast<const char*>(&value), 2); };
    const auto frameBytes = static_cast<std::uint32_t>(4 * channels);
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * frameBytes);
    file.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes of the 44-byte header. For 100 samples on 2
    // channels, a frame has 8 bytes, the data 800, and this field is 836.
    put32(36 + dataBytes);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(3);  // IEEE float
    put16(static_cast<std::uint16_t>(channels));
    put32(48000);
    put32(48000 * frameBytes);
    put16(static_cast<std::uint16_t>(frameBytes));
    put16(32);
    file.write("data", 4);
    put32(dataBytes);
    for (const float sample : samples) {
        for (int c = 0; c < channels; ++c) {
            file.write(reinterpret_cast<const char*>(&sample), 4);
        }
    }
}

std::optional<std::pair<std::size_t, std::size_t>> findSignal(const std::vector<float>& captured,
                                                              const std::vector<float>& signal) {
    std::unordered_map<std::uint32_t, std::size_t> at;  // a seeded random signal repeats no value
    for (std::size_t i = 0; i < signal.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &signal[i], 4);
        at.emplace(bits, i);
    }
    // Adding 8 on the left keeps the unsigned sizes from wrapping: a capture of fewer than 8
    // samples gives no match.
    for (std::size_t c = 0; c + 8 <= captured.size(); ++c) {
        std::uint32_t bits;
        std::memcpy(&bits, &captured[c], 4);
        auto found = at.find(bits);
        if (captured[c] != 0.0f && found != at.end() && found->second + 8 <= signal.size() &&
            std::memcmp(&captured[c], &signal[found->second], 8 * sizeof(float)) == 0) {
            return std::make_pair(c, found->second);
        }
    }
    return std::nullopt;
}

std::size_t soundingEnd(const std::vector<float>& captured, std::size_t first) {
    std::size_t last = captured.size();
    while (last > first && captured[last - 1] == 0.0f) {
        --last;
    }
    return last;
}

SignalWalk walkSignal(const std::vector<float>& captured, std::size_t first, const std::vector<float>& signal,
                      std::size_t at) {
    SignalWalk walk;
    walk.played = soundingEnd(captured, first) - first;
    // Equal to `played` means that no difference was found.
    walk.firstDifference = walk.played;
    std::size_t j = at;
    for (std::size_t i = 0; i < walk.played && j < signal.size();) {
        if (captured[first + i] == signal[j]) {
            ++i;
            ++j;
            continue;
        }
        // Silence put in between: if the signal goes on right after the zeros, they count as
        // paused and `j` stays. Zeros that replaced samples fail this test and end up as
        // differing, one by one, while `j` moves along.
        if (captured[first + i] == 0.0f) {
            std::size_t silence = 0;
            while (i + silence < walk.played && captured[first + i + silence] == 0.0f) {
                ++silence;
            }
            if (first + i + silence + 8 <= captured.size() && j + 8 <= signal.size() &&
                std::memcmp(&signal[j], &captured[first + i + silence], 8 * sizeof(float)) == 0) {
                walk.paused += silence;
                i += silence;
                continue;
            }
        }
        std::optional<std::size_t> resumed;
        if (first + i + 8 <= captured.size()) {
            // Looks for lost samples, at most 48000 ahead, and takes the nearest place that fits.
            // With `j` at 900 and the capture going on from signal sample 1000, `skipped` grows by
            // 100 and `j` becomes 1000.
            for (std::size_t k = j + 1; k + 8 <= signal.size() && k <= j + 48000; ++k) {
                if (std::memcmp(&signal[k], &captured[first + i], 8 * sizeof(float)) == 0) {
                    resumed = k;
                    break;
                }
            }
        }
        if (resumed) {
            walk.skipped += *resumed - j;
            j = *resumed;
        } else {
            // A sample with no match further on counts as changed, and both positions move on, so
            // one wrong sample does not shift the rest.
            walk.firstDifference = std::min(walk.firstDifference, i);
            ++walk.differing;
            ++i;
            ++j;
        }
    }
    return walk;
}

}  // namespace tavrin::testing
