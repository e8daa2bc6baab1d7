/*
 * Starts a private PulseAudio daemon through a script, points this process's environment at it,
 * and gives tests ways to play tones, query the server and measure what a sink plays. A session
 * saves the environment, starts the daemon, then switches the variables over; its destructor
 * undoes this in reverse. The free functions and the recorder hold no reference to a session: the
 * programs they start find the server through the environment, so a session has to be alive around
 * them.
 */
#include "support/pulse_session.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/audio_session.h"

namespace tavrin::testing {

namespace {

const std::string kPulseScript = std::string(TAVRIN_SOURCE_DIR) + "/scripts/pulse-session";
// The constructor saves these and the destructor restores them. A variable that the constructor
// sets or unsets for the whole session has to be listed here, or its change would outlive the
// session.
const char* const kSessionVariables[] = {
    "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "XDG_STATE_HOME",
    "XDG_CONFIG_HOME", "PULSE_RUNTIME_PATH",   "PULSE_STATE_PATH",
    "PULSE_SERVER",    "PIPEWIRE_REMOTE",      "DBUS_SESSION_BUS_ADDRESS"};

// Strips the end of the text only, so that a folder printed as a line can be used as a path
// prefix. Text of nothing but spaces and newlines becomes empty, which ok() reads as no session.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

bool PulseSession::daemonAvailable() {
    // Asked once per test program: the tests' parameters ask it while they are listed.
    static const bool available = [] {
        const RunResult found = runProgram(kPulseScript, {"daemon"}, std::chrono::seconds(10));
        return found.status.exited && found.status.code == 0;
    }();
    return available;
}

PulseSession::PulseSession(Pace pace, const std::string& daemonOptions) {
    // Saved ahead of the early return below, so the destructor has the values to restore even when
    // the start failed. An unset variable is kept as nullopt, apart from one set to an empty
    // value.
    for (const char* name : kSessionVariables) {
        const char* value = std::getenv(name);
        previousEnvironment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    const std::vector<std::string> arguments = pace == Pace::rendersAhead
                                                   ? std::vector<std::string>{"start", "--renders-ahead"}
                                                   : std::vector<std::string>{"start"};
    ::setenv("TAVRIN_PULSE_DAEMON_OPTIONS", daemonOptions.c_str(), 1);
    // The script takes the daemon's options from the environment, so the variable is set just
    // around this call and is gone for the programs started later.
    const RunResult started = runProgram(kPulseScript, arguments, std::chrono::seconds(20));
    ::unsetenv("TAVRIN_PULSE_DAEMON_OPTIONS");
    if (!started.status.exited || started.status.code != 0) {
        error_ = "scripts/pulse-session start failed: " + started.err;
        return;
    }
    // Set only after a successful start: ok() and the destructor's stop call both go by this being
    // non-empty.
    dir_ = trimmed(started.out);
    const std::string runtime = dir_ + "/runtime";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (runtime + "/pulse").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir_ + "/state/pulse").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Stops the daemon while the environment still points at it, then restores the variables. After a
// failed start there is no folder and so nothing to stop, but the variables are restored all the
// same.
PulseSession::~PulseSession() {
    if (!dir_.empty()) {
        runProgram(kPulseScript, {"stop", dir_}, std::chrono::seconds(20));
    }
    for (const auto& [name, value] : previousEnvironment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// A missing or empty file gives -1, because the extraction then fails before it writes to the
// variable.
pid_t PulseSession::daemonPid() const {
    std::ifstream file(dir_ + "/pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
}

// The frequency is part of the file name, so 440 gives tone-440.wav and a second call for 440
// finds that file and skips sox.
std::string PulseSession::toneFile(double frequency) const {
    std::ostringstream path;
    path << dir_ << "/tone-" << frequency << ".wav";
    if (!std::filesystem::exists(path.str())) {
        std::ostringstream command;
        // sox writes 120 seconds under a temporary name, and the rename happens only if it
        // succeeded. Otherwise an interrupted run would leave a partial file that the existence
        // check above takes for a finished one.
        command << "sox -n -r 48000 -c 2 -e floating-point -b 32 '" << path.str()
                << ".tmp.wav' synth 120 sine " << frequency << " vol 0.5 && mv '" << path.str()
                << ".tmp.wav' '" << path.str() << "'";
        runProgram("/bin/sh", {"-c", command.str()}, std::chrono::seconds(30));
    }
    return path.str();
}

std::unique_ptr<Subprocess> PulseSession::play(double frequency) {
    return std::make_unique<Subprocess>("/usr/bin/paplay", std::vector<std::string>{toneFile(frequency)});
}

// A command that succeeds without printing anything also gives an empty string, so the result
// alone does not tell that from a failure.
std::string PulseSession::pactl(const std::vector<std::string>& arguments) const {
    const RunResult result = runProgram("/usr/bin/pactl", arguments, std::chrono::seconds(10));
    return result.status.exited && result.status.code == 0 ? result.out : std::string();
}

// Lists the sink inputs about every 50 ms. The check comes before the deadline test, so even a
// zero timeout looks once, and a slow pactl can carry the call past its timeout.
bool waitUntilPlaying(pid_t pid, std::chrono::milliseconds timeout) {
    // The closing quote is part of the search text, so that PID 12 does not match a stream of PID
    // 123.
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const RunResult listed =
            runProgram("/usr/bin/pactl", {"list", "sink-inputs"}, std::chrono::seconds(5));
        // One block per sink input, each starting with "Sink Input #".
        std::size_t at = 0;
        while ((at = listed.out.find("Sink Input #", at)) != std::string::npos) {
            const std::size_t end = listed.out.find("Sink Input #", at + 1);
            const std::string block =
                listed.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // Both texts have to be in the same block, or another process's running stream would
            // count for this one's corked stream.
            if (block.find(owner) != std::string::npos && block.find("Corked: no") != std::string::npos) {
                return true;
            }
            // After the last block this is npos, from which the next find also returns npos,
            // ending the loop.
            at = end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Looks once, without waiting, and takes the first matching block whether it is corked or not.
long sinkInputOf(pid_t pid) {
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    const RunResult listed = runProgram("/usr/bin/pactl", {"list", "sink-inputs"}, std::chrono::seconds(5));
    const std::string header = "Sink Input #";
    for (std::size_t at = listed.out.find(header); at != std::string::npos;) {
        const std::size_t end = listed.out.find(header, at + 1);
        if (listed.out.substr(at, end == std::string::npos ? std::string::npos : end - at).find(owner) !=
            std::string::npos) {
            // The number follows the header directly and stol stops at the first character that is
            // not a digit, so "Sink Input #42" and the lines after it give 42.
            return std::stol(listed.out.substr(at + header.size()));
        }
        at = end;
    }
    return -1;
}

PulseSinkRecorder::PulseSinkRecorder(const std::string& sink)
    : recorder_(std::make_unique<Subprocess>(
          "/usr/bin/parec",
          std::vector<std::string>{"--device=" + sink + ".monitor", "--format=float32le", "--rate=48000",
                                   "--channels=2", "--latency-msec=10", "--raw"})) {
    // A stereo float32 frame is 8 bytes, so this is 38400 bytes, a tenth of a second. Waiting for
    // it means parec is already delivering when a test starts its tones.
    recorder_->waitForStdoutBytes(48000 * 8 / 10, std::chrono::seconds(5));
}

bool PulseSinkRecorder::waitFor(double frequency, bool audible, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // The condition is never true, so this reads whatever is pending for 10 ms. The
        // measurement then starts at the newest audio instead of at a backlog from before the
        // call.
        recorder_->pumpUntil([] { return false; }, std::chrono::milliseconds(10));
        // Rounded down to a whole frame, or the samples would be cut out of step: 1003 bytes
        // received gives a start at 1000.
        const std::size_t from = recorder_->out().size() - recorder_->out().size() % 8;
        // 96000 bytes, which is 12000 frames or a quarter of a second.
        const std::size_t bytes = 48000 * 8 / 4;
        recorder_->waitForStdoutBytes(from + bytes, std::chrono::seconds(3));
        // Only the left channel is measured, so a tone on the right alone does not count as
        // audible.
        const std::vector<float> left = channel(floatSamples(recorder_->out().substr(from, bytes)), 2, 0);
        const double level = toneLevel(left, 48000, frequency);
        if (audible ? level > kAudibleLevel : level < kSilentLevel) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace tavrin::testing
