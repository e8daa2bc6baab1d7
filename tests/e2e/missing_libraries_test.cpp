// The real binary where a library it opens at run time is missing or too old, as on a machine that
// lacks it: the other audio backend carries the capture, and what cannot work says which library
// is missing and which Debian package has it. Run in a sandbox whose root hides the library, on
// the private PipeWire session (pipewire-pulse serves the Pulse API), and on a private X server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/missing_libraries.h"
#include "support/private_x_server.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::HiddenLibraries;
using testing::Subprocess;

constexpr double kRate = 48000;
constexpr double kTone = 440;
const std::string kLibpipewire = "libpipewire-0.3.so.0";
const std::string kLibpulse = "libpulse.so.0";
const std::string kPipeWireMissing =
    "libpipewire-0.3.so.0 cannot be loaded (install the Debian package libpipewire-0.3-0";
const std::string kPulseMissing = "libpulse.so.0 cannot be loaded (install the Debian package libpulse0)";

struct CaptureCase {
    const char* name;
    std::vector<std::string> hidden;
    const char* forced;               // TAVRIN_AUDIO_BACKEND, or null for the automatic choice
    const char* backend;              // the backend that captures the tone; null: the capture fails
    std::vector<std::string> errors;  // what one stderr line says when it fails
};

const CaptureCase kCaptureCases[] = {
    {"WithoutLibpipewireThePulseApiCarriesIt", {kLibpipewire}, nullptr, "pulseaudio", {}},
    {"WithoutLibpulseTheNativeApiCarriesIt", {kLibpulse}, nullptr, "pipewire", {}},
    {"WithNeitherItFailsNamingBoth",
     {kLibpipewire, kLibpulse},
     nullptr,
     nullptr,
     {"no audio server (PipeWire or PulseAudio) could be reached", kPipeWireMissing, kPulseMissing,
      "\"message\":\"A library that tavrin needs is missing\",\"context\":{\"backend\":\"pipewire\""}},
    {"ForcedOntoPipeWireWithoutLibpipewireItFailsNamingIt",
     {kLibpipewire},
     "pipewire",
     nullptr,
     {"cannot load the PipeWire client library: " + kPipeWireMissing}},
    {"ForcedOntoPulseAudioWithoutLibpulseItFailsNamingIt",
     {kLibpulse},
     "pulseaudio",
     nullptr,
     {"cannot load the PulseAudio client library: " + kPulseMissing}},
};

class MissingLibraryCaptureTest : public testing::AudioSessionSuite,
                                  public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(MissingLibraryCaptureTest, TheOtherBackendCapturesOrTheMissingLibraryIsNamed) {
    const CaptureCase& c = GetParam();
    const HiddenLibraries hidden{c.hidden, {session_->dir()}};
    if (const auto reason = testing::hidingUnavailable(hidden)) {
        GTEST_SKIP() << *reason;
    }
    auto player = session_->play(kTone);
    Subprocess::Options options;
    options.extraEnvironment = {std::string("TAVRIN_AUDIO_BACKEND=") + (c.forced != nullptr ? c.forced : "")};
    Subprocess capture(testing::bubblewrapProgram(), testing::withoutLibraries(hidden, TAVRIN_BINARY, {}),
                       options);
    if (c.backend == nullptr) {
        const auto status = capture.finish(15s);
        EXPECT_TRUE(status.exited && status.code == 1) << capture.err();
        for (const std::string& error : c.errors) {
            EXPECT_GE(capture.errLineIndex(error), 0) << "no line says: " << error << "\n" << capture.err();
        }
        EXPECT_EQ(capture.out(), "");
        return;
    }
    ASSERT_TRUE(capture.waitForStdoutBytes(1, 10s)) << capture.err();
    const auto samples = testing::samplesDuring(capture, 400ms, 300ms);
    const auto program = testing::programOf(capture.pid());
    ASSERT_TRUE(program) << "no program in the sandbox";
    ::kill(*program, SIGINT);
    const auto status = capture.finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture.err();
    EXPECT_GT(testing::toneLevel(samples, kRate, kTone), testing::kAudibleLevel) << capture.err();
    EXPECT_GE(capture.errLineIndex(std::string("\"backend\":\"") + c.backend + "\""), 0) << capture.err();
}

INSTANTIATE_TEST_SUITE_P(Libraries, MissingLibraryCaptureTest, ::testing::ValuesIn(kCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A libpipewire without the functions tavrin calls counts as missing: named, with the first function
// it lacks, and the automatic choice goes on to the Pulse API.
class OutdatedLibpipewireTest : public testing::AudioSessionSuite {
  protected:
    Subprocess::Options options(const std::string& forced) const {
        return {{"LD_LIBRARY_PATH=" TAVRIN_OUTDATED_LIBPIPEWIRE_DIR, "TAVRIN_AUDIO_BACKEND=" + forced}, true};
    }
};

TEST_F(OutdatedLibpipewireTest, ForcedOntoPipeWireItFailsNamingTheFirstFunctionMissing) {
    Subprocess capture(TAVRIN_BINARY, {}, options("pipewire"));
    const auto status = capture.finish(15s);
    EXPECT_TRUE(status.exited && status.code == 1) << capture.err();
    EXPECT_GE(capture.errLineIndex("libpipewire-0.3.so.0 has no pw_context_connect: the library is older "
                                   "than tavrin needs (install a newer Debian package libpipewire-0.3-0"),
              0)
        << capture.err();
}

TEST_F(OutdatedLibpipewireTest, ChosenAutomaticallyThePulseApiCarriesTheCapture) {
    auto player = session_->play(kTone);
    Subprocess capture(TAVRIN_BINARY, {}, options(""));
    ASSERT_TRUE(capture.waitForStdoutBytes(1, 10s)) << capture.err();
    const auto samples = testing::samplesDuring(capture, 400ms, 300ms);
    capture.signal(SIGINT);
    const auto status = capture.finish(10s);
    EXPECT_TRUE(status.exited && status.code == 0) << capture.err();
    EXPECT_GT(testing::toneLevel(samples, kRate, kTone), testing::kAudibleLevel) << capture.err();
    EXPECT_GE(capture.errLineIndex("\"backend\":\"pulseaudio\""), 0) << capture.err();
}

// Without libxcb the display cannot be asked: no access, no owner, and a line naming the library.
// Without libxcb-res only the window's own claim is left.
class MissingDisplayLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.failure(); }

    testing::RunResult run(const std::string& soname, const std::vector<std::string>& arguments) {
        const HiddenLibraries hidden{{soname}, {}};
        Subprocess::Options options{{server_.environment()}, true};
        return testing::runProgram(testing::bubblewrapProgram(),
                                   testing::withoutLibraries(hidden, TAVRIN_BINARY, arguments), 30s, options);
    }

    testing::PrivateXServer server_;
};

TEST_F(MissingDisplayLibraryTest, WithoutLibxcbAccessIsNotGrantedAndTheLibraryIsNamed) {
    if (const auto reason = testing::hidingUnavailable({{"libxcb.so.1"}, {}})) {
        GTEST_SKIP() << *reason;
    }
    for (const std::string command : {"--check-screen-access", "--request-screen-access"}) {
        SCOPED_TRACE(command);
        const auto result = run("libxcb.so.1", {command});
        EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.err;
        EXPECT_EQ(result.out, "{\"granted\":false}\n");
        EXPECT_NE(result.err.find("libxcb.so.1 cannot be loaded (install the Debian package libxcb1)"),
                  std::string::npos)
            << result.err;
    }
}

TEST_F(MissingDisplayLibraryTest, WithoutLibxcbResTheOwnerIsThePidTheWindowClaims) {
    if (const auto reason = testing::hidingUnavailable({{"libxcb-res.so.0"}, {}})) {
        GTEST_SKIP() << *reason;
    }
    Subprocess window(TAVRIN_X11_WINDOW_HELPER, {"--net-wm-pid", "31337"}, {{server_.environment()}});
    window.pumpUntil([&] { return window.out().find('\n') != std::string::npos; }, 20s);
    const std::string id = window.out().substr(0, window.out().find(' '));
    ASSERT_FALSE(id.empty()) << window.err();
    const auto result = run("libxcb-res.so.0", {"--window-owner", id});
    EXPECT_TRUE(result.status.exited && result.status.code == 0) << result.err;
    EXPECT_EQ(result.out, "{\"ownerPid\":31337}\n");
    EXPECT_NE(result.err.find("libxcb-res.so.0 cannot be loaded (install the Debian package libxcb-res0)"),
              std::string::npos)
        << result.err;
}

// Without libdbus the desktop portal cannot be asked: on a Wayland session no access, and a line
// naming the library and its package. It is looked for before the bus, so no bus is needed here.
TEST(MissingPortalLibraryTest, WithoutLibdbusAccessIsNotGrantedAndTheLibraryIsNamed) {
    const HiddenLibraries hidden{{"libdbus-1.so.3"}, {}};
    if (const auto reason = testing::hidingUnavailable(hidden)) {
        GTEST_SKIP() << *reason;
    }
    for (const std::string command : {"--check-screen-access", "--request-screen-access"}) {
        SCOPED_TRACE(command);
        const auto result = testing::runProgram(
            testing::bubblewrapProgram(), testing::withoutLibraries(hidden, TAVRIN_BINARY, {command}), 30s,
            {{"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}, true});
        EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.err;
        EXPECT_EQ(result.out, "{\"granted\":false}\n");
        EXPECT_NE(result.err.find("libdbus-1.so.3 cannot be loaded (install the Debian package libdbus-1-3)"),
                  std::string::npos)
            << result.err;
    }
}

}  // namespace
}  // namespace tavrin
