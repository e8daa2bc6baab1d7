// The capture command with --echo-cancel on a private PipeWire session: what the default output
// plays reaches a virtual microphone through a room (a delay and a decaying response), beside a
// near-end talker; the microphone's track keeps the talker and loses the echo.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/echo_path.h"
#include "support/echo_scene.h"
#include "support/known_signal.h"
#include "support/missing_libraries.h"
#include "support/subprocess.h"
#include "support/tavrin_process.h"
#include "support/virtual_microphone.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Player;
using testing::startCapture;
using testing::Subprocess;
using testing::VirtualMicrophone;

constexpr std::size_t kRate = 48000;
// Echo return loss enhancement the canceller must reach after its first two seconds: far above
// what a capture without it gets (none), below what it reaches on a quiet machine (see bench/).
constexpr double kLeastErleDb = 15.0;
// speexdsp's, which converges slowly (about 10 dB after three seconds 20 ms away, 3 dB 150 ms away).
constexpr double kLeastSpeexErleDb = 2.0;

// The data of the first line of this type, and of those with a message, whose message begins so.
json lineOf(const Subprocess& capture, const std::string& type, const std::string& prefix = "") {
    for (const std::string& line : capture.errLines()) {
        const json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("message_type", "") == type && parsed.contains("data") &&
            parsed["data"].is_object() && parsed["data"].value("message", "").rfind(prefix, 0) == 0) {
            return parsed["data"];
        }
    }
    return nullptr;
}

// `length` samples of `samples` from `from`, fewer where it ends before.
std::span<const float> piece(const std::vector<float>& samples, std::size_t from, std::size_t length) {
    from = std::min(from, samples.size());
    return std::span<const float>(samples).subspan(from, std::min(length, samples.size() - from));
}

// The correlation of `track` from `at` with `signal` over [from, to) of the signal.
double correlation(const std::vector<float>& track, std::size_t at, const std::vector<float>& signal,
                   std::size_t from, std::size_t to) {
    return testing::correlation(piece(track, at + from, to - from), piece(signal, from, to - from));
}

// How loud `signal` over [from, to) is in `track` from `at`, as a factor (least squares).
double gain(const std::vector<float>& track, std::size_t at, const std::vector<float>& signal,
            std::size_t from, std::size_t to) {
    double both = 0, other = 0;
    for (std::size_t i = from; i < to && at + i < track.size(); ++i) {
        both += static_cast<double>(track[at + i]) * signal[i];
        other += static_cast<double>(signal[i]) * signal[i];
    }
    return other > 0 ? both / other : 0.0;
}

// Where in [from, to) of `track` the signal lines up best: on the signal's 8-sample means first,
// then sample by sample around the best of those.
std::size_t bestLag(const std::vector<float>& track, const std::vector<float>& signal, std::size_t from,
                    std::size_t to) {
    constexpr std::size_t kStep = 8;
    auto coarse = [](const std::vector<float>& samples) {
        std::vector<float> means(samples.size() / kStep);
        for (std::size_t i = 0; i < means.size(); ++i) {
            for (std::size_t k = 0; k < kStep; ++k) {
                means[i] += samples[i * kStep + k];
            }
        }
        return means;
    };
    const std::vector<float> trackMeans = coarse(track);
    const std::vector<float> signalMeans = coarse(signal);
    std::size_t best = from;
    double bestScore = -2;
    for (std::size_t lag = from / kStep; lag < to / kStep && lag < trackMeans.size(); ++lag) {
        const double score = correlation(trackMeans, lag, signalMeans, 0, signalMeans.size());
        if (score > bestScore) {
            bestScore = score;
            best = lag * kStep;
        }
    }
    std::size_t fine = best;
    bestScore = -2;
    for (std::size_t lag = best > kStep ? best - kStep : 0; lag < best + kStep; ++lag) {
        const double score = correlation(track, lag, signal, 0, signal.size());
        if (score > bestScore) {
            bestScore = score;
            fine = lag;
        }
    }
    return fine;
}

// One capture's two tracks (the system audio mixed down, and the microphone).
struct Tracks {
    std::vector<float> system;
    std::vector<float> microphone;
};
Tracks tracksOf(const Subprocess& capture) {
    std::vector<float> samples = testing::floatSamples(capture.out());
    samples.resize(samples.size() - samples.size() % 2);
    return {testing::channel(samples, 2, 0), testing::channel(samples, 2, 1)};
}

// Reads both captures' output for `duration`, a little of each in turn, so that neither waits.
void pumpBoth(Subprocess& first, Subprocess& second, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        first.pumpUntil([] { return false; }, 20ms);
        second.pumpUntil([] { return false; }, 20ms);
    }
}

struct RoomCase {
    const char* name;
    std::optional<std::chrono::milliseconds> delay;  // none: headphones, no echo path
};

class EchoCancelTest : public testing::AudioSessionSuite, public ::testing::WithParamInterface<RoomCase> {};

// The far end speaks for 4.5 s; the near-end talker starts 3.3 s in and speaks for 2.5 s, partly
// over it. A capture with --echo-cancel and one without run side by side, each lining its tracks
// up by the far end's speech in its system track (the player's samples, exact there), so the one
// without shows what the microphone heard.
TEST_P(EchoCancelTest, TheEchoGoesAndTheNearEndTalkerStays) {
    const RoomCase& room = GetParam();
    // The far end carries a faint seeded noise, by which its place in the system track is found.
    std::vector<float> far = testing::spokenText(
        "en-us", "The quarterly figures look good, and the team presents the new plan on Monday.", 0.4f);
    const std::vector<float> talker =
        testing::spokenText("en-us+f3", "Thanks, I will send the notes after the call.", 0.4f);
    ASSERT_FALSE(far.empty() || talker.empty()) << "espeak-ng gave no speech";
    const std::vector<float> marks = testing::knownSignal(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        far[i] += 0.002f * marks[i];
    }
    const std::string farPath = session_->dir() + "/far.wav";
    const std::string talkerPath = session_->dir() + "/talker.wav";
    testing::writeStereoWav(farPath, far);
    std::vector<float> fed = talker;
    fed.resize(talker.size() + kRate / 2, 0.0f);  // a source repeats its last buffer when its feed ends
    testing::writeWav(talkerPath, fed, 1);

    VirtualMicrophone microphone("tavrin-test-mic", "Laptop Microphone");
    ASSERT_TRUE(microphone.ok());
    auto feed = microphone.feed(talkerPath);
    std::unique_ptr<testing::EchoPath> path;
    if (room.delay) {
        path = std::make_unique<testing::EchoPath>(session_->dir(), microphone.name(), *room.delay);
        ASSERT_TRUE(path->ok()) << path->error();
    }
    std::vector<std::string> options = {"--microphone-device", microphone.name(), "--exclude-processes",
                                        std::to_string(feed->pid())};
    if (path) {
        options.push_back(std::to_string(path->pid()));
    }
    auto plain = startCapture(options);
    options.push_back("--echo-cancel");
    auto cancelled = startCapture(options);
    ASSERT_TRUE(plain->waitForStderr("\"stream_start\"", 5s) &&
                cancelled->waitForStderr("\"stream_start\"", 5s))
        << plain->err() << cancelled->err();

    auto player = session_->playFile(Player::pwPlay, farPath);
    pumpBoth(*plain, *cancelled, 3300ms);
    const std::size_t linkedAt = cancelled->out().size() / 8;
    ASSERT_TRUE(microphone.startFeed());
    pumpBoth(*plain, *cancelled, std::chrono::milliseconds(talker.size() * 1000 / kRate + 400));
    for (Subprocess* capture : {plain.get(), cancelled.get()}) {
        capture->signal(SIGINT);
        ASSERT_EQ(capture->finish(10s).code, 0) << capture->err();
    }

    const json metadata = lineOf(*cancelled, "metadata");
    const std::string canceller = metadata.value("echo_cancel", "");
    EXPECT_TRUE(canceller == "webrtc" || canceller == "speexdsp") << metadata.dump();
    EXPECT_EQ(lineOf(*cancelled, "info", "Echo cancellation runs")["context"].value("echo_cancel", ""),
              canceller);
    EXPECT_FALSE(lineOf(*plain, "metadata").contains("echo_cancel"));

    const Tracks heard = tracksOf(*plain);
    const Tracks kept = tracksOf(*cancelled);
    const auto farInHeard = testing::findSignal(heard.system, far);
    const auto farInKept = testing::findSignal(kept.system, far);
    ASSERT_TRUE(farInHeard && farInKept) << "the far end is not in the system track";
    const std::size_t heardStart = farInHeard->first - farInHeard->second;
    const std::size_t keptStart = farInKept->first - farInKept->second;

    // The talker in the cancelled track: linked when it had `linkedAt` frames, it comes a moment
    // later (the capture hands audio on in chunks).
    const std::size_t talkerAt =
        bestLag(kept.microphone, talker, linkedAt > kRate / 4 ? linkedAt - kRate / 4 : 0, linkedAt + kRate);
    SCOPED_TRACE(std::string(canceller) + ", far end at " + std::to_string(keptStart) + ", talker at " +
                 std::to_string(talkerAt));

    if (room.delay) {
        // The far end alone, from two seconds in until the talker starts.
        const std::size_t from = 2 * kRate;
        const std::size_t to = talkerAt - keptStart;
        ASSERT_GT(to, from + kRate / 2) << "the talker started too early";
        const double erle =
            testing::energyRatioDecibels(piece(heard.microphone, heardStart + from, to - from),
                                         piece(kept.microphone, keptStart + from, to - from));
        EXPECT_GE(erle, canceller == "webrtc" ? kLeastErleDb : kLeastSpeexErleDb)
            << "echo return loss enhancement, dB";
        RecordProperty("erle_db", std::to_string(erle));
    }
    // The talker over the far end, and alone after it (and its echo's tail) ended.
    const std::size_t farEnds =
        keptStart + far.size() + kRate / 5 + (room.delay ? room.delay->count() * 48 : 0);
    ASSERT_GT(farEnds, talkerAt + kRate / 2) << "no double talk";
    const std::size_t doubleTalk = farEnds - talkerAt;
    ASSERT_GT(talker.size(), doubleTalk + kRate / 2) << "no talker alone";
    // While both talk the canceller may take some of the talker with the echo: WebRTC's
    // suppression takes 4 to 6 dB of it (its correlation with the talker alone 0.75 to 0.84, with
    // WebRTC 0.3 and 1.x alike); alone the talker is kept whole.
    struct Stretch {
        const char* name;
        std::size_t from, to;  // in the talker's samples
        double levelDb;        // the most the talker's level may change
        double likeness;       // the least correlation with the talker alone
    };
    for (const Stretch& stretch : {Stretch{"double talk", 0, doubleTalk, 8.0, 0.6},
                                   Stretch{"talker alone", doubleTalk, talker.size(), 1.0, 0.9}}) {
        SCOPED_TRACE(stretch.name);
        // The talker's part of the track, as a gain on the talker alone: what echo is left does
        // not count towards it.
        const double level =
            20.0 * std::log10(gain(kept.microphone, talkerAt, talker, stretch.from, stretch.to));
        EXPECT_LE(std::abs(level), stretch.levelDb) << "the talker's level changed by " << level << " dB";
        EXPECT_GE(correlation(kept.microphone, talkerAt, talker, stretch.from, stretch.to), stretch.likeness);
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoCancelTest,
                         ::testing::Values(RoomCase{"delay_20ms", 20ms}, RoomCase{"delay_150ms", 150ms},
                                           RoomCase{"headphones", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The output ports linked into the capture node's reference input, as pw-link lists them.
std::vector<std::string> referenceLinks() {
    const std::string listed = testing::runProgram("/usr/bin/pw-link", {"-l", "-I"}, 5s).out;
    std::vector<std::string> found;
    std::string port;
    std::size_t at = 0;
    while (at < listed.size()) {
        std::size_t end = listed.find('\n', at);
        end = end == std::string::npos ? listed.size() : end;
        const std::string line = listed.substr(at, end - at);
        at = end + 1;
        // "ID PORT" names the port; "LINK |<- ID PORT" below it, what is linked into it.
        const std::string name = line.substr(line.find_last_of(' ') + 1);
        if (line.find("|<-") == std::string::npos) {
            port = name;
        } else if (port.rfind("tavrin-aggregate-device.", 0) == 0 && port.ends_with(":input_TRL")) {
            found.push_back(name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

class EchoReferenceTest : public testing::AudioSessionSuite {};

// The reference is the default output's monitor, whatever the capture selects; when the user makes
// another output the default, the reference follows it and the capture says so.
TEST_F(EchoReferenceTest, FollowsTheDefaultOutput) {
    VirtualMicrophone microphone("tavrin-test-mic", "Laptop Microphone");
    ASSERT_TRUE(microphone.ok());
    const std::string other = "tavrin-test-headset-" + std::to_string(::getpid());
    ASSERT_EQ(testing::runProgram("/usr/bin/pw-cli",
                                  {"create-node", "adapter",
                                   "{ factory.name=support.null-audio-sink node.name=" + other +
                                       " media.class=Audio/Sink object.linger=true audio.position=[FL FR] "
                                       "session.suspend-timeout-seconds=0 }"},
                                  5s)
                  .status.code,
              0);
    auto capture = startCapture({"--microphone-device", microphone.name(), "--echo-cancel"});
    const std::vector<std::string> speakers = {"tavrin-test-sink:monitor_FL", "tavrin-test-sink:monitor_FR"};
    const std::vector<std::string> headset = {other + ":monitor_FL", other + ":monitor_FR"};
    capture->pumpUntil([&] { return referenceLinks() == speakers; }, 3s);
    EXPECT_EQ(referenceLinks(), speakers) << capture->err();

    testing::runProgram(
        "/usr/bin/pw-metadata",
        {"0", "default.configured.audio.sink", "{ \"name\": \"" + other + "\" }", "Spa:String:JSON"}, 5s);
    capture->pumpUntil([&] { return !lineOf(*capture, "info", "The default output changed").is_null(); }, 3s);
    const json changed = lineOf(*capture, "info", "The default output changed");
    ASSERT_FALSE(changed.is_null()) << capture->err();
    EXPECT_EQ(changed["context"].value("device_uid", ""), other);
    capture->pumpUntil([&] { return referenceLinks() == headset; }, 3s);
    EXPECT_EQ(referenceLinks(), headset);
    capture->signal(SIGINT);
    EXPECT_EQ(capture->finish(10s).code, 0) << capture->err();
}

// A machine with no echo canceller: neither SPA's WebRTC plugin (a plugin folder with every one of
// the machine's plugins but the aec ones) nor libspeexdsp. The capture fails before any audio,
// with the line that names both packages.
TEST_F(EchoReferenceTest, WithoutACancellerTheCaptureFailsBeforeAnyAudioNamingThePackages) {
    // The machine's plugin folder: /usr/lib/<multiarch>/spa-0.2.
    std::filesystem::path system;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
        if (std::filesystem::exists(entry.path() / "spa-0.2" / "support")) {
            system = entry.path() / "spa-0.2";
        }
    }
    ASSERT_FALSE(system.empty()) << "no SPA plugin folder";
    const testing::HiddenLibraries hidden{{"libspeexdsp.so.1"}, {session_->dir()}};
    if (const auto reason = testing::hidingUnavailable(hidden)) {
        GTEST_SKIP() << *reason;
    }
    const std::filesystem::path plugins = session_->dir() + "/plugins-without-aec";
    std::filesystem::create_directories(plugins);
    for (const auto& entry : std::filesystem::directory_iterator(system)) {
        if (entry.path().filename() != "aec") {
            std::filesystem::create_directory_symlink(entry.path(), plugins / entry.path().filename());
        }
    }
    VirtualMicrophone microphone("tavrin-test-mic", "Laptop Microphone");
    ASSERT_TRUE(microphone.ok());
    Subprocess::Options options;
    options.extraEnvironment = {"SPA_PLUGIN_DIR=" + plugins.string(), "TAVRIN_AUDIO_BACKEND=pipewire"};
    Subprocess capture(testing::bubblewrapProgram(),
                       testing::withoutLibraries(hidden, TAVRIN_BINARY,
                                                 {"--microphone-device", microphone.name(), "--echo-cancel"}),
                       options);
    const testing::ExitStatus status = capture.finish(15s);
    EXPECT_TRUE(status.exited && status.code == 1) << capture.err();
    const json missing = lineOf(capture, "error", "A library that tavrin needs is missing");
    ASSERT_FALSE(missing.is_null()) << capture.err();
    const std::string error = missing["context"].value("error", "");
    EXPECT_NE(error.find("libspa-0.2-modules"), std::string::npos) << error;
    EXPECT_NE(error.find("libspeexdsp1"), std::string::npos) << error;
    EXPECT_EQ(capture.errLineIndex("\"stream_start\""), -1) << capture.err();
    EXPECT_EQ(capture.out(), "");
}

}  // namespace
}  // namespace tavrin
