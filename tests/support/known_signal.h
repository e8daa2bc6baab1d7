#pragma once

// A known signal for end-to-end tests that show nothing lost, doubled or altered: a seeded
// pseudo-random signal (exact in float32 through the graph at unity volume and through the mono
// mixdown), a WAV file of it for a player, and how a capture holds it, sample for sample.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

// `frames` samples of the seeded signal; `seed` gives another one, which shares none of its runs.
std::vector<float> knownSignal(std::size_t frames, unsigned seed = 20261216);

// `seconds` of a sine tone at `frequency`, amplitude 0.5, at 48 kHz.
std::vector<float> toneSamples(double frequency, double seconds);

// Writes `samples` on each of `channels` channels of a 48 kHz float32 WAV file.
void writeWav(const std::string& path, const std::vector<float>& samples, int channels);
inline void writeStereoWav(const std::string& path, const std::vector<float>& samples) {
    writeWav(path, samples, 2);
}

// Where the capture first holds the signal: its index in the capture and in the signal, found by
// eight samples in a row equal to the signal's there. None when it holds no such run.
std::optional<std::pair<std::size_t, std::size_t>> findSignal(const std::vector<float>& captured,
                                                              const std::vector<float>& signal);

// Where the sound in a capture ends: past its last sample that is not silence, from `first` on.
std::size_t soundingEnd(const std::vector<float>& captured, std::size_t first);

// How a capture holds a known signal from where it first does: samples that differ, the frames
// the signal skips ahead where the graph went on without the capture (cycles it missed on a loaded
// machine), each found where the capture picks the signal up again within a second, and the
// frames of silence after which the signal goes on where it stopped (its player was late for a
// cycle, and the graph went on without it).
struct SignalWalk {
    std::size_t skipped = 0;
    std::size_t paused = 0;
    std::size_t differing = 0;
    std::size_t firstDifference = 0;
    std::size_t played = 0;  // the captured samples walked: the sound from `first` on
};
SignalWalk walkSignal(const std::vector<float>& captured, std::size_t first, const std::vector<float>& signal,
                      std::size_t at);

}  // namespace tavrin::testing
