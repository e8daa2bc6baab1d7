#include "core/echo_delay_estimator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/echo_scene.h"

namespace tavrin {
namespace {

using testing::EchoScene;
using testing::kEchoSceneRate;

// The scene fed to `estimator` block by block up to `seconds`.
void feed(EchoDelayEstimator& estimator, const EchoScene& scene, double seconds) {
    constexpr std::size_t kBlock = 480;
    const auto end = static_cast<std::size_t>(seconds * kEchoSceneRate);
    for (std::size_t at = 0; at + kBlock <= end && at + kBlock <= scene.reference.size(); at += kBlock) {
        estimator.add(std::span<const float>(scene.reference).subspan(at, kBlock),
                      std::span<const float>(scene.microphone).subspan(at, kBlock));
    }
}

struct DelayCase {
    const char* name;
    double delaySeconds;
};

class EchoDelayEstimatorTest : public ::testing::TestWithParam<DelayCase> {};

// Found within two seconds of the far end talking, never later than the echo begins, and at most
// 40 ms before it (the envelope's rise comes early; the canceller's filter reaches that far).
TEST_P(EchoDelayEstimatorTest, FindsWhereTheEchoBegins) {
    const double delay = GetParam().delaySeconds;
    EchoDelayEstimator estimator(kEchoSceneRate, 0.4);
    feed(estimator, testing::echoScene(delay), 2.0);
    const std::optional<std::size_t> found = estimator.delayFrames();
    ASSERT_TRUE(found);
    const double seconds = static_cast<double>(*found) / kEchoSceneRate;
    EXPECT_LE(seconds, delay);
    EXPECT_GE(seconds, delay - 0.04);
}

INSTANTIATE_TEST_SUITE_P(Paths, EchoDelayEstimatorTest,
                         ::testing::Values(DelayCase{"20ms", 0.02}, DelayCase{"150ms", 0.15},
                                           DelayCase{"300ms", 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EchoDelayEstimatorStateTest, TellsNothingBeforeTheFarEndHasTalked) {
    EchoDelayEstimator estimator(kEchoSceneRate, 0.4);
    feed(estimator, testing::echoScene(0.15), 0.3);
    EXPECT_FALSE(estimator.delayFrames());
}

// Headphones: the far end talks, the near talker too, and the microphone hears nothing of the far end.
TEST(EchoDelayEstimatorStateTest, TellsNothingWhereThereIsNoEcho) {
    const EchoScene scene = testing::echoScene(-1.0);
    EchoDelayEstimator estimator(kEchoSceneRate, 0.4);
    constexpr std::size_t kBlock = 480;
    for (std::size_t at = 0; at + kBlock <= scene.reference.size(); at += kBlock) {
        estimator.add(std::span<const float>(scene.reference).subspan(at, kBlock),
                      std::span<const float>(scene.microphone).subspan(at, kBlock));
        ASSERT_FALSE(estimator.delayFrames()) << "at " << static_cast<double>(at) / kEchoSceneRate << " s";
    }
}

TEST(EchoDelayEstimatorStateTest, ForgetsTheDelayWhenReset) {
    EchoDelayEstimator estimator(kEchoSceneRate, 0.4);
    feed(estimator, testing::echoScene(0.15), 2.0);
    ASSERT_TRUE(estimator.delayFrames());
    estimator.reset();
    EXPECT_FALSE(estimator.delayFrames());
}

}  // namespace
}  // namespace tavrin
