#include "core/echo_canceller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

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
    double leastErle[2];  // the echo removed after two seconds, 20 ms and 150 ms away (dB)
    // While both talk: how far it may duck the near talker (dB), and how alike they must stay.
    double duckedAtMost;
    double alikeWhileBoth;
    double alikeAfterReset;  // how close to a fresh one it goes on after reset() (dB; not reset: 10 or less)
};

const Canceller kCancellers[] = {
    // WebRTC's goal is 25 dB. Its residual echo suppressor ducks the near talker while the far end
    // talks (0.3: by 6 to 7 dB, alike 0.67; 1.x by about 2 to 3 dB, alike 0.8): the bound holds what
    // both do, far from what no cancelling or a misaligned output gives (below 0.45). speexdsp's
    // filter converges more slowly and suppresses nothing.
    {"webrtc", EchoCancellerKind::webrtc, {25.0, 25.0}, 9.0, 0.55, 40.0},
    {"speexdsp", EchoCancellerKind::speexdsp, {8.0, 4.0}, 1.0, 0.9, 12.0},
};

class EchoCancellerTest : public ::testing::TestWithParam<Canceller> {
  protected:
    std::unique_ptr<EchoCanceller> open() {
        auto opened = openEchoCanceller(GetParam().kind, kEchoSceneRate, kMaxFrames);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(opened).value() : nullptr;
    }
};

struct EchoPath {
    const char* name;
    double delaySeconds;  // < 0: headphones, no echo
};

const EchoPath kEchoPaths[] = {{"20ms", 0.02}, {"150ms", 0.15}, {"headphones", -1.0}};

class EchoPathTest : public ::testing::TestWithParam<std::tuple<Canceller, EchoPath>> {};

// The echo removed, and the talker near the microphone kept, alone and while the far end talks too.
TEST_P(EchoPathTest, RemovesTheEchoAndKeepsTheTalker) {
    const auto& [canceller, path] = GetParam();
    auto opened = openEchoCanceller(canceller.kind, kEchoSceneRate, kMaxFrames);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened.value()->name(), canceller.name);
    const EchoScene scene = echoScene(path.delaySeconds);
    ASSERT_FALSE(scene.reference.empty()) << "espeak-ng spoke nothing";
    const std::vector<float> out = cancelled(*opened.value(), scene, 480);
    if (path.delaySeconds >= 0) {
        EXPECT_GE(erle(scene, out), canceller.leastErle[path.delaySeconds > 0.1 ? 1 : 0]);
    }
    expectTalkerKept(out, scene.nearEnd, kNearAloneWindow);
    if (path.delaySeconds < 0) {
        // No echo: nothing to suppress while the far end talks either.
        expectTalkerKept(out, scene.nearEnd, kDoubleTalkWindow);
        return;
    }
    const Kept both = kept(out, scene.nearEnd, kDoubleTalkWindow);
    EXPECT_GE(both.level, -canceller.duckedAtMost);
    EXPECT_LE(both.level, 1.0);
    EXPECT_GE(both.alike, canceller.alikeWhileBoth);
}

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoPathTest,
                         ::testing::Combine(::testing::ValuesIn(kCancellers),
                                            ::testing::ValuesIn(kEchoPaths)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The capture's cycles hold whatever they hold: the blocks the library takes are the canceller's
// own business, and its latency stays what it says.
TEST_P(EchoCancellerTest, GivesTheSameWhateverTheFramesPerCall) {
    auto whole = open();
    ASSERT_TRUE(whole);
    // Its first three seconds: the echo, and the canceller learning it.
    EchoScene scene = echoScene(0.02);
    scene.reference.resize(3 * kEchoSceneRate);
    scene.microphone.resize(3 * kEchoSceneRate);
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

// The echo moves from 20 ms to 150 ms away as the capture goes on, and reset() says so: the echo is
// removed again within two seconds.
TEST_P(EchoCancellerTest, CancelsAgainOnceResetWhenTheEchoMoves) {
    const EchoScene scene = testing::movingEchoScene(0.02, 0.15, 2.0, 6.0);
    auto canceller = open();
    ASSERT_TRUE(canceller);
    const std::vector<float> out = cancelled(*canceller, scene, 480, 2 * kEchoSceneRate);
    EXPECT_GE(erle(scene, out, {4.0, 6.0}), GetParam().leastErle[1]);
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
