/*
 * Runs a private PipeWire session for a test and measures the sound in it. Constructing a session
 * saves the environment variables it will replace, starts the session through a script and points
 * this process at it; destroying it stops the session and restores them. In between, players and
 * recorders run as child processes that inherit that environment. A recorder's raw bytes are cut
 * at frame boundaries, turned into floats and split into channels, and the tone and level
 * functions reduce them to numbers a test can compare. Graph questions are answered by parsing the
 * text of command-line tools.
 */
#include "support/audio_session.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin::testing {

namespace {

const std::string kScripts = std::string(TAVRIN_SOURCE_DIR) + "/scripts";

// Runs a shell command and returns its stdout, or nothing when it failed.
bool shell(const std::string& command, std::string& out) {
    // Output read before a failure stays in out: the constructor puts it into its error message.
    out.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    // pclose returns the wait status, which is zero only when the command exited normally with
    // code 0.
    return ::pclose(pipe) == 0;
}

std::string trim(std::string text) {
    // isspace is undefined for negative values, hence the cast to unsigned char.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

// Changes the whole process's environment, so children started afterwards inherit it.
// PIPEWIRE_REMOTE is removed because it could name another server than the one in the runtime
// directory. Each variable touched here must also be in the constructor's list, or the destructor
// will not put it back.
void exportSession(const std::string& dir) {
    ::setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/runtime/bus").c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
}

}  // namespace

// The old environment is recorded before anything can fail, so the destructor can restore it in
// either case. If two sessions overlap in one process, the later one must go first, because it
// saved the earlier one's values.
AudioSession::AudioSession() {
    for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                             "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE"}) {
        const char* value = std::getenv(name);
        previousEnvironment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::string out;
    // The script's stderr is merged into its output so that error_ can say why the start failed.
    // On failure dir_ stays empty, which is what ok() tests, and the environment is left as it
    // was.
    if (!shell(kScripts + "/audio-session start 2>&1", out)) {
        error_ = "scripts/audio-session start failed: " + out;
        return;
    }
    // The script prints the session's folder; a trailing newline left on it would end up in every
    // path built from dir_.
    dir_ = trim(out);
    exportSession(dir_);
}

AudioSession::~AudioSession() {
    // An empty dir_ means no session was started, so there is none to stop. The stop comes before
    // the restore, so the script still runs in the session's environment.
    if (!dir_.empty()) {
        std::string out;
        shell(kScripts + "/audio-session stop '" + dir_ + "'", out);
    }
    for (const auto& [name, value] : previousEnvironment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

std::unique_ptr<Subprocess> AudioSession::playFile(Player player, const std::string& path,
                                                   const std::vector<std::string>& extraArguments) const {
    std::vector<std::string> arguments;
    std::string program = "/usr/bin/pw-play";
    if (player == Player::paplay) {
        program = "/usr/bin/paplay";
    } else if (player == Player::aplay) {
        program = "/usr/bin/aplay";
        arguments = {"-q", "-D", "pipewire"};
    }
    // Options go before the file: the player's own first, then the caller's, then the path.
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back(path);
    return std::make_unique<Subprocess>(program, arguments);
}

bool AudioSession::sessionManagerIs04() const {
    // Asked of the program, not of the graph: a graph whose session manager was just replaced can
    // keep pw-dump and pw-cli waiting up to their limits (15 s together).
    const RunResult version = runProgram("/usr/bin/wireplumber", {"--version"}, std::chrono::seconds(5));
    return version.out.find("libwireplumber 0.4.") != std::string::npos;
}

// Compares the kernel's command name exactly, so "pipewire" does not match "pipewire-pulse". A
// process that has gone has no comm file to read and is skipped. Linux cuts these names to 15
// characters, so a longer name finds nothing.
pid_t AudioSession::daemonPid(const std::string& name) const {
    std::ifstream pids(dir_ + "/pids");
    for (pid_t pid = 0; pids >> pid;) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name) {
            return pid;
        }
    }
    return -1;
}

std::string AudioSession::toneFile(double frequency, double amplitude) {
    std::ostringstream name;
    name << dir_ << "/tone-" << frequency << "-" << amplitude << ".wav";
    const std::string path = name.str();
    // The file name carries both parameters, so a second request for the same tone reuses the
    // file. Sox writes to a temporary name and mv renames it only on success, so a half-written
    // file never passes this check. The tone lasts 120 seconds, which bounds how long a player
    // sounds.
    if (!std::filesystem::exists(path)) {
        std::ostringstream command;
        command << "sox -n -r 48000 -c 2 -e floating-point -b 32 '" << path << ".tmp.wav' synth 120 sine "
                << frequency << " vol " << amplitude << " && mv '" << path << ".tmp.wav' '" << path << "'";
        std::string out;
        shell(command.str(), out);
    }
    return path;
}

std::unique_ptr<Subprocess> AudioSession::play(double frequency, double amplitude,
                                               const std::vector<std::string>& extraArguments) {
    return playWith(Player::pwPlay, frequency, amplitude, extraArguments);
}

std::unique_ptr<Subprocess> AudioSession::playWith(Player player, double frequency, double amplitude,
                                                   const std::vector<std::string>& extraArguments) {
    return playFile(player, toneFile(frequency, amplitude), extraArguments);
}

const char* playerName(Player player) {
    switch (player) {
        case Player::pwPlay:
            return "pw-play";
        case Player::paplay:
            return "paplay";
        case Player::aplay:
            return "aplay";
    }
    return "?";
}

// Searches the whole dump text, so a match in any object's properties counts and the name should
// be distinctive. The deadline is checked only between dumps: a slow dump can overrun it, and a
// zero timeout returns false without looking.
bool AudioSession::waitForNode(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (dump().find(name) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Setting stream.capture.sink makes the recorder take the sink's monitor rather than a source, and
// "-" sends the samples to stdout. SpeakerRecorder's byte arithmetic depends on this format: 2
// channels of 4 bytes make 8 bytes a frame, 384000 bytes a second.
std::unique_ptr<Subprocess> AudioSession::recordSpeakers() const {
    return std::make_unique<Subprocess>(
        "/usr/bin/pw-record",
        std::vector<std::string>{"--target", "tavrin-test-sink", "-P", "stream.capture.sink=true", "--rate",
                                 "48000", "--channels", "2", "--format", "f32", "--latency", "10ms", "-"});
}

SpeakerRecorder::SpeakerRecorder(const AudioSession& session) : recorder_(session.recordSpeakers()) {
    // Waits for a tenth of a second of sound, 48000 * 8 / 10 = 38400 bytes, so that the recorder
    // is normally running before the first mark.
    recorder_->waitForStdoutBytes(48000 * 8 / 10, std::chrono::seconds(5));
}

std::size_t SpeakerRecorder::mark() {
    // The condition is never true, so this reads for the full 10 ms and takes in output already
    // waiting in the pipe; otherwise the mark would lie too far back.
    recorder_->pumpUntil([] { return false; }, std::chrono::milliseconds(10));
    // Rounds down to a whole stereo frame, for example from 38405 to 38400. An unaligned mark
    // would shift the bytes of each sample or swap the channels.
    return recorder_->out().size() - recorder_->out().size() % 8;
}

std::vector<float> SpeakerRecorder::left(std::size_t from, std::chrono::milliseconds duration) {
    // 48 frames a millisecond at 8 bytes each: 250 ms is 96000 bytes. If they do not all arrive in
    // time, the result is shorter.
    const std::size_t bytes = static_cast<std::size_t>(duration.count()) * 48 * 8;
    recorder_->waitForStdoutBytes(from + bytes, duration + std::chrono::seconds(3));
    return channel(floatSamples(recorder_->out().substr(from, bytes)), 2, 0);
}

bool SpeakerRecorder::waitFor(double frequency, bool audible, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Measures at least once, even with a zero timeout. A level between the two thresholds, such
    // as 0.05, counts as neither audible nor silent, so a fading tone is measured again.
    do {
        const double level = toneLevel(next(std::chrono::milliseconds(250)), 48000, frequency);
        if (audible ? level > kAudibleLevel : level < kSilentLevel) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string AudioSession::dump() const {
    // pw-dump waits for every object's answer, and a session manager that stopped answering never
    // gives one for the metadata it serves: the registry's list is the fallback.
    RunResult dumped = runProgram("/usr/bin/pw-dump", {}, std::chrono::seconds(5));
    if (dumped.status.exited && dumped.status.code == 0) {
        return dumped.out;
    }
    return runProgram("/usr/bin/pw-cli", {"ls"}, std::chrono::seconds(10)).out;
}

std::vector<float> samplesDuring(Subprocess& capture, std::chrono::milliseconds duration,
                                 std::chrono::milliseconds settle) {
    if (settle.count() > 0) {
        capture.pumpUntil([] { return false; }, settle);
    }
    // The output accumulates from the capture's start, so this position separates what came
    // earlier. Rounding down to a whole float keeps the samples aligned when a read ended in the
    // middle of one.
    std::size_t from = capture.out().size();
    from -= from % sizeof(float);
    capture.pumpUntil([] { return false; }, duration);
    return floatSamples(capture.out(), from);
}

std::vector<float> floatSamples(const std::string& bytes, std::size_t offset) {
    std::vector<float> samples;
    // Leftover bytes that do not fill a sample are dropped. Copying with memcpy avoids an
    // unaligned read.
    for (std::size_t i = offset; i + 4 <= bytes.size(); i += 4) {
        float value = 0;
        std::memcpy(&value, bytes.data() + i, 4);
        samples.push_back(value);
    }
    return samples;
}

std::vector<float> int16Samples(const std::string& bytes, std::size_t offset) {
    std::vector<float> samples;
    for (std::size_t i = offset; i + 2 <= bytes.size(); i += 2) {
        std::int16_t value = 0;
        std::memcpy(&value, bytes.data() + i, 2);
        // Scales to the range from -1.0 to just below 1.0: -32768 becomes -1.0 and 16384 becomes
        // 0.5.
        samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    return samples;
}

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int index) {
    std::vector<float> out;
    // Starts at the channel's index and steps one frame at a time: with 2 channels, index 1 takes
    // elements 1, 3, 5. The channel count must be positive, or the loop would not advance.
    for (std::size_t i = static_cast<std::size_t>(index); i < interleaved.size();
         i += static_cast<std::size_t>(channels)) {
        out.push_back(interleaved[i]);
    }
    return out;
}

double toneAmplitude(const std::vector<float>& samples, double sampleRate, double frequency) {
    if (samples.empty()) {
        return 0;
    }
    // Correlates the samples with a cosine and a sine, so the result does not depend on the tone's
    // phase. An amplitude of 0.5 over 2400 samples sums to a magnitude of about 600, and 2 * 600 /
    // 2400 gives 0.5 back.
    const double omega = 2.0 * M_PI * frequency / sampleRate;
    double re = 0;
    double im = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        re += samples[n] * std::cos(omega * static_cast<double>(n));
        im -= samples[n] * std::sin(omega * static_cast<double>(n));
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
}

double toneLevel(const std::vector<float>& samples, double sampleRate, double frequency) {
    // At 48000 Hz a block is 2400 samples, which holds 22 whole periods of 440 Hz and 50 of 1000
    // Hz, so one of these tones adds practically nothing to the level of the other.
    const std::size_t block = static_cast<std::size_t>(sampleRate / 20);
    std::vector<double> levels;
    for (std::size_t from = 0; from + block <= samples.size(); from += block) {
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                      samples.begin() + static_cast<std::ptrdiff_t>(from + block));
        levels.push_back(toneAmplitude(part, sampleRate, frequency));
    }
    if (levels.empty()) {
        return 0;
    }
    // Only the middle element has to be in place, so no full sort is needed. 250 ms gives 5
    // blocks, and two of them can drop out without pulling the median down. With an even count the
    // upper middle one is taken.
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2),
                     levels.end());
    return levels[levels.size() / 2];
}

double longestGapMs(const std::vector<float>& samples, double sampleRate, double threshold) {
    const std::size_t block = static_cast<std::size_t>(sampleRate / 50);
    std::size_t longest = 0;
    std::size_t current = 0;
    for (std::size_t from = 0; from + block <= samples.size(); from += block) {
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                      samples.begin() + static_cast<std::ptrdiff_t>(from + block));
        // A block at or above the threshold ends the run. Two quiet blocks between loud ones give
        // 2 * 20 = 40 ms; a partial block at the end is not counted.
        current = rms(part) < threshold ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    return static_cast<double>(longest) * 20.0;
}

double peak(const std::vector<float>& samples) {
    double result = 0;
    for (float s : samples) {
        result = std::max(result, static_cast<double>(std::fabs(s)));
    }
    return result;
}

double rms(const std::vector<float>& samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::optional<int> pactlMove(int sinkInput, const std::string& sink, int tries) {
    // The stream's node, which the metadata's keys are written for.
    const std::string listed =
        runProgram("/usr/bin/pactl", {"list", "sink-inputs"}, std::chrono::seconds(5)).out;
    // The newline in the search keeps input 5 from matching 51. If the block is missing, npos
    // carries through to the check below.
    const std::size_t block = listed.find("Sink Input #" + std::to_string(sinkInput) + "\n");
    const std::size_t idAt = block == std::string::npos ? block : listed.find("object.id = \"", block);
    if (idAt == std::string::npos) {
        return std::nullopt;
    }
    // 13 is the length of the searched text up to and including its opening quote, so the ID runs
    // from there to the closing quote.
    const std::string node = listed.substr(idAt + 13, listed.find('"', idAt + 13) - idAt - 13);
    // The stream's target keys as lines of pw-metadata ("update: id:N key:'target.node' value:...").
    auto targetKeys = [&](const std::string& updates) {
        std::set<std::string> keys;
        std::istringstream lines(updates);
        for (std::string line; std::getline(lines, line);) {
            // Matches only at the start of a line, and the space after the ID keeps node 5 from
            // matching 51. Whole lines are kept, so a new value for the same key counts as a new
            // entry.
            if (line.rfind("update: id:" + node + " key:'target.", 0) == 0) {
                keys.insert(line);
            }
        }
        return keys;
    };
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // Taken afresh on each try, so that keys already there are not mistaken for the effect of
        // this move.
        const std::set<std::string> before = targetKeys(
            runProgram("/usr/bin/pw-metadata", {"-n", "default", node}, std::chrono::seconds(5)).out);
        // The monitor prints what the metadata holds, then every change: a value written in
        // between is seen even when it is gone again.
        Subprocess monitor("/usr/bin/pw-metadata", {"-n", "default", "-m"});
        // The move must wait until the monitor has found the metadata, or a value written and
        // removed early could be missed.
        if (!monitor.pumpUntil([&] { return monitor.out().find("Found") != std::string::npos; },
                               std::chrono::seconds(3))) {
            return std::nullopt;
        }
        const RunResult moved = runProgram(
            "/usr/bin/pactl", {"move-sink-input", std::to_string(sinkInput), sink}, std::chrono::seconds(10));
        if (!moved.status.exited || moved.status.code != 0) {
            return std::nullopt;
        }
        const bool carriedOut = monitor.pumpUntil(
            [&] {
                for (const std::string& key : targetKeys(monitor.out())) {
                    // Counts only a line that was not there before and does not point at a muting
                    // sink, since such a target is not the result of pactl's move. If none shows
                    // within 2 seconds, the next try begins.
                    if (before.count(key) == 0 && key.find("value:'tavrin-muted") == std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(2));
        if (carriedOut) {
            if (attempt > 1) {
                std::cerr << "pactl's move was carried out on try " << attempt << "\n";
            }
            return attempt;
        }
    }
    return std::nullopt;
}
}  // namespace tavrin::testing
