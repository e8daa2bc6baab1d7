// A host that plays through helper processes of its own, as an Electron app does, runs tavrin
// --exclude-host while another app plays a known signal: the capture holds the other app's signal
// sample for sample and nothing of the host's, neither of the helper that played before the
// capture began nor of one the host starts during it. On PipeWire and on a PulseAudio daemon; and
// for a host in a sandbox built like a Flatpak's (tavrin inside it too), whose every process is
// left out, those of another sandbox of the same app among them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_session.h"
#include "support/known_signal.h"
#include "support/process_tree.h"
#include "support/pulse_session.h"
#include "support/sandbox.h"
#include "support/scratch_directory.h"
#include "support/subprocess.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kRate = 48000;
const std::string kHostApp = "org.tavrin.HostApp";

// The host: its first helper plays before the capture begins; once told ("go"), a second helper
// plays its file through; told to stop, it ends tavrin with SIGTERM. Each helper is a player of
// FIRST_PLAYER or SECOND_PLAYER. What tavrin writes goes to files beside the script.
constexpr const char* kHostScript = R"sh(cd "$(dirname "$0")" || exit 1
$FIRST_PLAYER first.wav &
first=$!
"$TAVRIN" --exclude-host >capture.raw 2>capture.log &
tavrin=$!
while [ ! -e go ]; do sleep 0.01; done
$SECOND_PLAYER second.wav
echo $? >second.status
while [ ! -e stop ]; do sleep 0.01; done
kill -TERM $tavrin
wait $tavrin
echo $? >tavrin.status
kill $first
)sh";

std::string readFile(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

bool waitForFile(const fs::path& path, const std::string& holding, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readFile(path).find(holding) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ExcludeHostTest : public ::testing::Test {
  protected:
    // The signals: the other app's, the host's two helpers', and another sandbox of the host app's.
    void writeSignals() {
        other_ = knownSignal(kRate * 5 / 2, 1);
        first_ = knownSignal(kRate * 8, 2);
        second_ = knownSignal(kRate, 3);
        sibling_ = knownSignal(kRate * 8, 4);
        writeStereoWav(file("other.wav"), other_);
        writeStereoWav(file("first.wav"), first_);
        writeStereoWav(file("second.wav"), second_);
        writeStereoWav(file("sibling.wav"), sibling_);
        std::ofstream(file("host.sh")) << kHostScript;
    }
    std::string file(const std::string& name) const { return (scratch_.path() / name).string(); }
    std::vector<std::string> hostEnvironment(const std::string& firstPlayer,
                                             const std::string& secondPlayer) const {
        return {std::string("TAVRIN=") + TAVRIN_BINARY, "FIRST_PLAYER=" + firstPlayer,
                "SECOND_PLAYER=" + secondPlayer};
    }

    // With the host running: once the capture runs, the other app plays its signal through, and
    // the host starts its second helper meanwhile; then the host stops tavrin.
    void playWhileCapturing(const std::string& otherPlayer) {
        ASSERT_TRUE(waitForFile(file("capture.log"), "\"stream_start\"", 10s))
            << readFile(file("capture.log"));
        Subprocess other(otherPlayer, {file("other.wav")});
        std::ofstream(file("go")).close();
        ASSERT_TRUE(waitForFile(file("second.status"), "\n", 10s)) << "the second helper did not finish";
        EXPECT_EQ(readFile(file("second.status")), "0\n");
        EXPECT_FALSE(hasEnded(other.pid())) << "the second helper did not play while the other app did";
        EXPECT_TRUE(other.waitForExit(10s));
        std::this_thread::sleep_for(300ms);
        std::ofstream(file("stop")).close();
        ASSERT_TRUE(waitForFile(file("tavrin.status"), "\n", 10s));
        EXPECT_EQ(readFile(file("tavrin.status")), "0\n") << readFile(file("capture.log"));
    }

    // The capture holds the other app's signal whole, unaltered, and none of `absent`.
    // `startSlack`: how much of the other app's start may be missing (a newcomer's first cycles).
    void expectOnlyTheOtherApp(const std::vector<const std::vector<float>*>& absent,
                               std::size_t startSlack = kRate / 10) const {
        const std::vector<float> captured = floatSamples(readFile(file("capture.raw")));
        const auto found = findSignal(captured, other_);
        ASSERT_TRUE(found) << "the other app is not in the capture: " << readFile(file("capture.log"));
        EXPECT_LT(found->second, startSlack)
            << "more of the other app's start than allowed is missing: " << readFile(file("capture.log"));
        const SignalWalk walk = walkSignal(captured, found->first, other_, found->second);
        EXPECT_EQ(walk.differing, 0u) << "the capture departs from the other app's signal after "
                                      << walk.firstDifference << " samples: something else is in it";
        EXPECT_EQ(walk.skipped, 0u);
        EXPECT_GE(walk.played - walk.paused + kRate / 10, other_.size() - found->second)
            << "more than the last 0.1 s of the other app's signal is missing";
        for (const std::vector<float>* signal : absent) {
            EXPECT_FALSE(findSignal(captured, *signal)) << "a signal of the host's is in the capture";
        }
    }
    // The debug line that says what the host is, from its message on.
    std::string hostLine() const {
        const std::string log = readFile(file("capture.log"));
        const auto at = log.find("Leaving out the host");
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    }

    ScratchDirectory scratch_;
    std::vector<float> other_, first_, second_, sibling_;
};

// The server: PipeWire or a PulseAudio daemon. The helper started during the capture is a Pulse-API
// player, as Chromium's audio process is; on PipeWire the first one is a native player.
class ExcludeHostServerTest : public ExcludeHostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExcludeHostServerTest, TheHostAndItsHelpersPresentAndLaterAreLeftOut) {
    const bool pulse = GetParam();
    std::unique_ptr<AudioSession> pipewire;
    std::unique_ptr<PulseSession> daemon;
    if (pulse) {
        if (!PulseSession::daemonAvailable()) {
            GTEST_SKIP() << "no PulseAudio daemon to test against: scripts/install-deps --tests unpacks one";
        }
        daemon = std::make_unique<PulseSession>();
        ASSERT_TRUE(daemon->ok()) << daemon->error();
    } else {
        pipewire = std::make_unique<AudioSession>();
        ASSERT_TRUE(pipewire->ok()) << pipewire->error();
    }
    writeSignals();
    Subprocess::Options options;
    options.extraEnvironment =
        hostEnvironment(pulse ? "/usr/bin/paplay" : "/usr/bin/pw-play", "/usr/bin/paplay");
    Subprocess host("/bin/sh", {file("host.sh")}, options);
    playWhileCapturing(pulse ? "/usr/bin/paplay" : "/usr/bin/pw-play");
    // A PulseAudio daemon's sink at a short pace, on a loaded machine, was seen to leave out up to
    // 0.22 s of a newcomer's start, with no line telling it (the start of a stream, not the
    // selection, which this test holds).
    expectOnlyTheOtherApp({&first_, &second_}, pulse ? kRate / 2 : kRate / 10);
    EXPECT_NE(hostLine().find("\"pid\":\"" + std::to_string(host.pid()) + "\""), std::string::npos)
        << hostLine();
    EXPECT_TRUE(host.waitForExit(10s));
}

INSTANTIATE_TEST_SUITE_P(Servers, ExcludeHostServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pulseaudio" : "pipewire"; });

// tavrin inside the host's sandbox sees none of the other processes' PIDs: the host app's clients
// are left out by the app ID the server found for them, in its own sandbox and in another one.
TEST_F(ExcludeHostTest, EveryProcessOfASandboxedHostsAppIsLeftOut) {
    if (const auto reason = Sandbox::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    AudioSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    writeSignals();
    Sandbox::Options options;
    options.flatpakAppId = kHostApp;
    options.folders = {session.dir(), scratch_.path().string(),
                       fs::path(TAVRIN_BINARY).parent_path().string()};
    Sandbox sibling(scratch_.path().string(), "/usr/bin/pw-play", {file("sibling.wav")}, options);
    ASSERT_GT(sibling.pid(), 0);

    const std::vector<std::string> environment = hostEnvironment("/usr/bin/paplay", "/usr/bin/pw-play");
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {"/bin/sh", file("host.sh")});
    Sandbox host(scratch_.path().string(), command.front(), {command.begin() + 1, command.end()}, options);
    ASSERT_GT(host.pid(), 0);
    playWhileCapturing("/usr/bin/pw-play");
    expectOnlyTheOtherApp({&first_, &second_, &sibling_});
    EXPECT_NE(hostLine().find("\"app_id\":\"" + kHostApp + "\""), std::string::npos) << hostLine();
}

}  // namespace
}  // namespace tavrin::testing
