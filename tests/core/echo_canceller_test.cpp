#include "core/echo_canceller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/echo_scene.h"
#include "support/scratch_directory.h"

namespace tavrin {
namespace {

using testing::correlation;
using testing::EchoScene;
using testing::echoScene;
using testing::energyRatioDecibels;
using testing::kDoubleTalkWindow;
using testing::kEchoSceneRate;
using testing::kFarAloneWindow;
using testing::kNearAloneWindow;
using testing::SceneWindow;
using testing::sceneWindow;

constexpr std::size_t kMaxFrames = 4096;

// The microphone through `canceller` in calls of `chunk` frames, moved back by its latency so that
// frame i of the result is frame i of the microphone. At frame `resetAt`, reset() is called.
std::vector<float> cancelled(EchoCanceller& canceller, const EchoScene& scene, std::size_t chunk,
                             std::optional<std::size_t> resetAt = std::nullopt) {
    const std::size_t latency = canceller.latencyFrames();
    std::vector<float> far = scene.reference;
    std::vector<float> out = scene.microphone;
    far.resize(far.size() + latency, 0.0F);
    out.resize(out.size() + latency, 0.0F);
    for (std::size_t at = 0; at < out.size(); at += chunk) {
        const std::size_t frames = std::min(chunk, out.size() - at);
        if (resetAt && *resetAt >= at && *resetAt < at + frames) {
            canceller.reset();
        }
        canceller.process(std::span<const float>(far).subspan(at, frames),
                          std::span<float>(out).subspan(at, frames));
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(latency));
    return out;
}

// How the talker near the microphone came through in a stretch: their level against their level
// alone (dB), and how alike the two are.
struct Kept {
    double level;
    double alike;
};
Kept kept(const std::vector<float>& out, const std::vector<float>& talker, SceneWindow window) {
    return {energyRatioDecibels(sceneWindow(out, window), sceneWindow(talker, window)),
            correlation(sceneWindow(out, window), sceneWindow(talker, window))};
}

// The talker's level within 1 dB of theirs alone, their voice unchanged by what was removed.
void expectTalkerKept(const std::vector<float>& out, const std::vector<float>& talker, SceneWindow window) {
    const Kept talking = kept(out, talker, window);
    EXPECT_NEAR(talking.level, 0.0, 1.0) << "from " << window.from << " s";
    EXPECT_GE(talking.alike, 0.9) << "from " << window.from << " s";
}

// How far below `expected` the difference of `actual` from it lies (dB): WebRTC's float arithmetic
// differs in its last bits between instances (where its buffers lie decides its vector code's path).
double alikeDecibels(std::span<const float> expected, std::span<const float> actual) {
    std::vector<float> unlike(expected.size());
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        unlike[i] = actual[i] - expected[i];
    }
    return energyRatioDecibels(expected, unlike);
}

double erle(const EchoScene& scene, const std::vector<float>& out, SceneWindow window = kFarAloneWindow) {
    return energyRatioDecibels(sceneWindow(scene.microphone, window), sceneWindow(out, window));
}

struct Canceller {
    const char* name;
    EchoCancellerKind kind;
    double leastErle;        // the echo removed after two seconds, 20 ms away (dB)
    double alikeAfterReset;  // how close to a fresh one it goes on after reset() (dB; not reset: 10 or less)
};

const Canceller kCancellers[] = {
    // WebRTC's goal is 25 dB; speexdsp's filter converges more slowly.
    {"webrtc", EchoCancellerKind::webrtc, 25.0, 40.0},
    {"speexdsp", EchoCancellerKind::speexdsp, 8.0, 12.0},
};

class EchoCancellerTest : public ::testing::TestWithParam<Canceller> {
  protected:
    std::unique_ptr<EchoCanceller> open() {
        auto opened = openEchoCanceller(GetParam().kind, kEchoSceneRate, kMaxFrames);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(opened).value() : nullptr;
    }
};

TEST_P(EchoCancellerTest, IsNamedAfterItsLibrary) {
    auto canceller = open();
    ASSERT_TRUE(canceller);
    EXPECT_EQ(canceller->name(), GetParam().name);
}

TEST_P(EchoCancellerTest, RemovesTheEchoAndKeepsTheTalkerAlone) {
    auto canceller = open();
    ASSERT_TRUE(canceller);
    const EchoScene scene = echoScene(0.02);
    ASSERT_FALSE(scene.reference.empty());
    const std::vector<float> out = cancelled(*canceller, scene, 480);
    EXPECT_GE(erle(scene, out), GetParam().leastErle);
    expectTalkerKept(out, scene.nearEnd, kNearAloneWindow);
}

// Headphones: the speakers play, and the microphone hears nothing of them.
TEST_P(EchoCancellerTest, LeavesAMicrophoneWithoutEchoAlone) {
    auto canceller = open();
    ASSERT_TRUE(canceller);
    const EchoScene scene = echoScene(-1.0);
    expectTalkerKept(cancelled(*canceller, scene, 480), scene.nearEnd, kNearAloneWindow);
}

// The capture's cycles hold whatever they hold: the blocks the library takes are the canceller's
// own business, and its latency stays what it says.
TEST_P(EchoCancellerTest, GivesTheSameWhateverTheFramesPerCall) {
    auto whole = open();
    ASSERT_TRUE(whole);
    const EchoScene scene = echoScene(0.02);
    const std::vector<float> blocks = cancelled(*whole, scene, 480);
    for (std::size_t chunk : {256, 1024, 1000, 7}) {
        auto canceller = open();
        ASSERT_TRUE(canceller);
        const std::vector<float> out = cancelled(*canceller, scene, chunk);
        ASSERT_EQ(out.size(), blocks.size());
        EXPECT_GE(alikeDecibels(blocks, out), 60.0) << chunk << " frames per call";
    }
}

// After reset() the canceller goes on as one opened then would: what it learnt of the old echo path
// is gone (speexdsp's reset keeps a little of its state: it comes close to a fresh one).
TEST_P(EchoCancellerTest, ForgetsTheEchoPathWhenReset) {
    const EchoScene before = echoScene(0.02);
    const EchoScene after = echoScene(0.15);
    // Two seconds of the old path, then the new one.
    const std::size_t change = 2 * kEchoSceneRate;
    EchoScene changed = after;
    std::copy_n(before.microphone.begin(), change, changed.microphone.begin());
    EchoScene rest = changed;
    for (auto* signal : {&rest.reference, &rest.microphone}) {
        signal->erase(signal->begin(), signal->begin() + change);
    }
    auto canceller = open();
    auto fresh = open();
    ASSERT_TRUE(canceller && fresh);
    const std::vector<float> out = cancelled(*canceller, changed, 480, change);
    const std::vector<float> freshOut = cancelled(*fresh, rest, 480);
    // The latency's frames after the reset, and the block that was gathered, went through the old state.
    const std::size_t settled = change + canceller->latencyFrames() + 480;
    EXPECT_GE(alikeDecibels(std::span<const float>(freshOut).subspan(settled - change),
                            std::span<const float>(out).subspan(settled)),
              GetParam().alikeAfterReset);
}

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoCancellerTest, ::testing::ValuesIn(kCancellers),
                         [](const auto& info) { return std::string(info.param.name); });

// The variable that names one canceller takes no other name.
TEST(EchoCancellerChoiceTest, RefusesAnUnknownName) {
    ::setenv("TAVRIN_ECHO_CANCELLER", "speex", 1);
    auto opened = openEchoCanceller(kEchoSceneRate, kMaxFrames);
    ::unsetenv("TAVRIN_ECHO_CANCELLER");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "TAVRIN_ECHO_CANCELLER is \"speex\": it takes webrtc or speexdsp");
}

TEST(EchoCancellerChoiceTest, TakesTheNamedOne) {
    ::setenv("TAVRIN_ECHO_CANCELLER", "speexdsp", 1);
    auto opened = openEchoCanceller(kEchoSceneRate, kMaxFrames);
    ::unsetenv("TAVRIN_ECHO_CANCELLER");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened.value()->name(), "speexdsp");
}

// A plugin folder without the canceller, as on a machine without libspa-0.2-modules.
TEST(EchoCancellerChoiceTest, NamesThePackageOfAMissingPlugin) {
    testing::ScratchDirectory empty;
    ::setenv("SPA_PLUGIN_DIR", empty.path().c_str(), 1);
    auto opened = openEchoCanceller(EchoCancellerKind::webrtc, kEchoSceneRate, kMaxFrames);
    ::unsetenv("SPA_PLUGIN_DIR");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Error::Code::noLibrary);
    EXPECT_NE(opened.error().message.find("aec/libspa-aec-webrtc.so is in none of " + empty.path().string()),
              std::string::npos)
        << opened.error().message;
    EXPECT_NE(opened.error().message.find("install the Debian package libspa-0.2-modules"),
              std::string::npos);
}

}  // namespace
}  // namespace tavrin
