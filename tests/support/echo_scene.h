#pragma once

// A room for echo cancellers, simulated: what the speakers play reaches the microphone after a
// delay and a room's reflections, mixed with a talker near the microphone. Both talk in speech from
// espeak-ng. And the measures: how much of the echo a canceller removed, and how much of the talker
// it kept.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrin::testing {

inline constexpr std::uint32_t kEchoSceneRate = 48000;

// `text` spoken by espeak-ng in `voice`, at kEchoSceneRate, peaking at `peak`; empty when espeak-ng
// cannot be run.
std::vector<float> spokenText(const std::string& voice, const std::string& text, float peak = 0.5F);

// A room's response from the speakers to the microphone: the direct sound after `delaySeconds`,
// then reflections for 120 ms after it, fewer and weaker as they come later (seeded).
std::vector<float> roomResponse(double delaySeconds, unsigned seed = 38);

// `signal` through `response`, as long as `signal`.
std::vector<float> convolve(std::span<const float> signal, std::span<const float> response);

// What the microphone hears in the scene the canceller tests play: the far end talks for the first
// six seconds, the near talker from the fourth to the sixth (both at once) and again from 6.5 s to
// 8.5 s (alone).
struct EchoScene {
    std::vector<float> reference;   // what the speakers play: the far end
    std::vector<float> nearEnd;     // the near talker alone, as the microphone hears them
    std::vector<float> echo;        // what the microphone hears of the speakers
    std::vector<float> microphone;  // both, and a faint noise
};
// `delaySeconds` < 0: headphones, no echo at all.
EchoScene echoScene(double delaySeconds);

// The far end alone for `seconds`, its echo `before` seconds away until `change`, then `after`
// (another output device, or the speakers moved).
EchoScene movingEchoScene(double before, double after, double change, double seconds);

// Seconds of the scene, as frame indices.
struct SceneWindow {
    double from;
    double to;
};
inline constexpr SceneWindow kFarAloneWindow{2.0, 4.0};  // after the canceller's first two seconds
inline constexpr SceneWindow kDoubleTalkWindow{4.0, 6.0};
inline constexpr SceneWindow kNearAloneWindow{6.5, 8.5};

std::span<const float> sceneWindow(std::span<const float> signal, SceneWindow window);

// 10 log10 of the energy ratio of `before` to `after` (echo return loss enhancement where `before`
// is the microphone and `after` what the canceller left of it while only the far end talks).
double energyRatioDecibels(std::span<const float> before, std::span<const float> after);
// Pearson's correlation of two signals of one length.
double correlation(std::span<const float> a, std::span<const float> b);

}  // namespace tavrin::testing
