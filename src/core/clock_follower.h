#pragma once

// One device's audio put on another clock: a microphone that runs on its own sound card's clock,
// taken into a capture whose system audio comes on another device's clock and is mixed by the
// local one. The input's frames come as they arrive (push); the clocks come from the audio
// server's timing reports, each fitted as a ClockLine: the input's device (observe) and the
// system audio's (observeReference: the sink its streams play on). Each mixer run pulls the frames
// that its elapsed time calls for. The system audio's delay grows by what its device runs ahead
// of the local clock (its recordings' buffers fill), and the frames taken are held behind the
// input device's position by a fixed distance plus that growth: the resampler's step is the rate
// of the input's device against the system's, nudged by the distance's error over a few seconds.
// So the offset between the input and the system audio stays what it was when the lines were
// first fitted. Without reports of the system audio's clock the local clock stands for it.
//
// While the two clocks look like one (their rates within 10 ppm, or closer than the fits can tell
// apart) and the distance stays within a third of a millisecond of its mark, the step is exactly
// one frame from a whole frame: the input's samples pass unaltered. Otherwise a windowed-sinc
// interpolator takes them at their fractional positions.
//
// A pure class: no clock or thread of its own; nothing is allocated after construction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/clock_line.h"

namespace tavrin {

class ClockFollower {
  public:
    struct Settings {
        std::uint32_t rate = 48000;
        // Frames held in hand beyond what a run takes, against the input's arrival jitter.
        std::size_t primeFrames = 1440;
        // More than this held means the input ran away (the loop was held up): it starts again
        // from its newest frames.
        std::size_t backlogFrames = 9600;
        // The longest push (what one arrival can bring).
        std::size_t longestPush = 48000;
    };

    // Rates that differ by less than this (or than the fit can tell apart) are taken for one clock.
    static constexpr double kSameClock = 1e-5;
    // The largest correction of the step: 1000 ppm, beyond any sound card's error.
    static constexpr double kLargestCorrection = 1e-3;

    explicit ClockFollower(const Settings& settings);

    // Forgets the input: another device, or the same one taken again.
    void reset();
    // Forgets the system audio's clock: another sink, or none.
    void resetReference();
    // The input's next frames (mono).
    void push(std::span<const float> frames);
    // The device had recorded `position` frames (in the frames push counts, from the first) at
    // local time `localUsec`.
    void observe(std::int64_t localUsec, double position);
    // The system audio's device had handed on `position` frames at local time `localUsec`.
    void observeReference(std::int64_t localUsec, double position);
    // Fills `out` with the input's frames for the mixer run at local time `nowUsec`; silence where
    // it has none (before it has enough in hand, and after it ran dry). Answers how many frames
    // were the input's.
    std::size_t pull(std::span<float> out, std::int64_t nowUsec);

    // The fitted rate of the input's device against the system audio's (1 until fitted), and
    // whether its frames now pass unaltered.
    double ratio() const { return device_.slope() - (reference_.slope() - 1); }
    bool exact() const { return exact_; }
    // How far, in frames, the frames taken lag the input device's position (0 until fitted).
    double lag(std::int64_t nowUsec) const;

  private:
    static constexpr int kHalfTaps = 16;
    static constexpr int kPhases = 512;
    static constexpr double kCorrectionSeconds = 4.0;
    static constexpr double kLeaveExactFrames = 16.0;

    float sample(std::int64_t index) const;
    float at(double position) const;
    // How far the system audio's device has run ahead of the local clock since `since`, in frames.
    double referenceGain(std::int64_t since, std::int64_t nowUsec) const;

    Settings settings_;
    std::vector<float> ring_;
    std::vector<float> kernel_;  // (kPhases + 1) rows of 2 * kHalfTaps coefficients
    std::int64_t received_ = 0;  // frames pushed
    double position_ = 0;        // the next frame taken
    bool running_ = false;
    bool lost_ = false;  // frames not taken yet were overwritten

    ClockLine device_;
    ClockLine reference_;
    bool locked_ = false;
    std::int64_t lockedAt_ = 0;
    bool referenceAtLock_ = false;  // whether the system audio's line was there when marked
    double mark_ = 0;               // the device's position less the frames taken, when locked
    bool exact_ = true;
};

}  // namespace tavrin
