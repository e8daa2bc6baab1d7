#pragma once

// What tavrin says of the players a test started, run with `environment` added to ours: the
// process list (listed again until every player plays), and the level of each test tone in what a
// capture takes. Header only: the tavrin under test (TAVRIN_BINARY) is the test executable's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_process_list.h"
#include "support/audio_session.h"
#include "support/subprocess.h"

namespace tavrin::testing {

struct Listing {
    std::optional<AudioProcessList> list;
    std::string text;  // as tavrin printed it
};

// The source whose PIDs hold `pid`; null when there is none.
inline const AudioProcessInfo* sourceWith(const AudioProcessList& list, pid_t pid) {
    for (const auto& source : list.sources) {
        if (std::find(source.pids.begin(), source.pids.end(), pid) != source.pids.end()) {
            return &source;
        }
    }
    return nullptr;
}

// One `--list-processes`.
inline Listing listProcesses(const std::vector<std::string>& environment) {
    Subprocess::Options options;
    options.extraEnvironment = environment;
    const auto result = runProgram(TAVRIN_BINARY, {"--list-processes"}, std::chrono::seconds(30), options);
    return {AudioProcessList::fromJson(Json::parse(result.out, nullptr, false)), result.out};
}

// Lists until every PID is in a source that plays, for up to fifteen seconds; the list is set only
// when they all did, the text is the last one either way.
inline Listing listUntilPlaying(const std::vector<std::string>& environment, const std::vector<pid_t>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    Listing listing;
    do {
        listing = listProcesses(environment);
        if (listing.list && std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
                const auto* source = sourceWith(*listing.list, pid);
                return source != nullptr && source->isPlaying;
            })) {
            return listing;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    listing.list.reset();
    return listing;
}

// Starts a capture and waits up to five seconds for its first byte of audio.
inline std::unique_ptr<Subprocess> startCapture(const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment) {
    Subprocess::Options options;
    options.extraEnvironment = environment;
    auto process = std::make_unique<Subprocess>(TAVRIN_BINARY, arguments, options);
    EXPECT_TRUE(process->waitForStdoutBytes(1, std::chrono::seconds(5))) << process->err();
    return process;
}

// The level of each tone (48 kHz) in 400 ms of what a capture with these arguments takes, after
// its first 300 ms; the capture must then end cleanly on SIGINT.
inline std::map<double, double> levelsCaptured(const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment,
                                               const std::vector<double>& tones) {
    auto running = startCapture(arguments, environment);
    const auto samples =
        samplesDuring(*running, std::chrono::milliseconds(400), std::chrono::milliseconds(300));
    running->signal(SIGINT);
    const auto status = running->finish(std::chrono::seconds(10));
    EXPECT_TRUE(status.exited && status.code == 0) << running->err();
    std::map<double, double> levels;
    for (const double tone : tones) {
        levels[tone] = toneLevel(samples, 48000, tone);
    }
    return levels;
}

// Every level is the one expected: audible for the tones taken, silent for the others.
inline void expectOnly(const std::map<double, double>& levels, const std::vector<double>& taken,
                       const std::string& what) {
    for (const auto& [tone, level] : levels) {
        if (std::find(taken.begin(), taken.end(), tone) != taken.end()) {
            EXPECT_GT(level, kAudibleLevel) << what << ": " << tone << " Hz missing";
        } else {
            EXPECT_LT(level, kSilentLevel) << what << ": " << tone << " Hz taken";
        }
    }
}

}  // namespace tavrin::testing
