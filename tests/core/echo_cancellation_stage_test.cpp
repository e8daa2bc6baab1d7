#include "core/echo_cancellation_stage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// A canceller whose echo is exactly the reference: it hands back the microphone less the
// reference, `latency` frames later, and checks that no call brings more than it was opened for.
class SubtractingCanceller : public EchoCanceller {
  public:
    SubtractingCanceller(std::size_t latency, std::size_t maxFrames)
        : held_(latency, 0.0f), maxFrames_(maxFrames) {}
    std::string_view name() const override { return "subtracting"; }
    std::size_t latencyFrames() const override { return held_.size(); }
    void process(std::span<const float> reference, std::span<float> microphone) noexcept override {
        EXPECT_LE(microphone.size(), maxFrames_);
        EXPECT_EQ(reference.size(), microphone.size());
        for (std::size_t i = 0; i < microphone.size(); ++i) {
            const float clean = microphone[i] - reference[i];
            if (held_.empty()) {
                microphone[i] = clean;
                continue;
            }
            microphone[i] = held_[at_];
            held_[at_] = clean;
            at_ = (at_ + 1) % held_.size();
        }
    }
    void reset() noexcept override {}

  private:
    std::vector<float> held_;
    std::size_t at_ = 0;
    std::size_t maxFrames_;
};

struct StageCase {
    std::string name;
    std::uint32_t channels;  // the microphone's included
    std::size_t latency;
    std::vector<std::size_t> calls;  // frames per run()
};

class EchoCancellationStageTest : public ::testing::TestWithParam<StageCase> {};

// The system channels and the microphone carry the same voice, the microphone with the echo on
// top: out of the stage both tracks hold the voice, delayed alike by the canceller's latency, and
// no echo. Calls longer than the canceller takes are cut into pieces it takes.
TEST_P(EchoCancellationStageTest, RemovesTheEchoAndKeepsTheTracksInStep) {
    constexpr std::size_t kMaxFrames = 256;
    const StageCase& c = GetParam();
    EchoCancellationStage stage(std::make_unique<SubtractingCanceller>(c.latency, kMaxFrames), c.channels,
                                kMaxFrames);
    auto voice = [](std::size_t n) { return static_cast<float>(n % 1000) / 1000.0f + 0.001f; };
    auto echo = [](std::size_t n) { return static_cast<float>((n * 7919) % 613) / 613.0f - 0.5f; };
    const std::uint32_t system = c.channels - 1;
    std::size_t frame = 0;
    for (const std::size_t count : c.calls) {
        std::vector<float> frames(count * c.channels);
        std::vector<float> reference(count);
        for (std::size_t i = 0; i < count; ++i) {
            for (std::uint32_t k = 0; k < system; ++k) {
                frames[i * c.channels + k] = voice(frame + i) * static_cast<float>(k + 1);
            }
            frames[i * c.channels + system] = voice(frame + i) + echo(frame + i);
            reference[i] = echo(frame + i);
        }
        stage.run(frames, reference);
        for (std::size_t i = 0; i < count; ++i, ++frame) {
            const float expected = frame < c.latency ? 0.0f : voice(frame - c.latency);
            SCOPED_TRACE("frame " + std::to_string(frame));
            for (std::uint32_t k = 0; k < system; ++k) {
                ASSERT_FLOAT_EQ(frames[i * c.channels + k], expected * static_cast<float>(k + 1));
            }
            ASSERT_NEAR(frames[i * c.channels + system], expected, 1e-6f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EchoCancellationStageTest,
    ::testing::Values(StageCase{"mono_no_latency", 2, 0, {480, 480, 1000}},
                      StageCase{"mono_latency_below_a_call", 2, 160, {480, 1, 7, 1024, 480}},
                      StageCase{"stereo_latency_above_a_call", 3, 700, {128, 480, 300, 2048, 5}},
                      StageCase{"stereo_latency_of_the_largest_call", 3, 256, {256, 256, 255, 257}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin
