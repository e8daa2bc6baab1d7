/*
 * Makes a microphone out of two PulseAudio modules: a null sink named "<name>-feed" that players
 * write to, and a source that remaps the sink's monitor under the microphone's own name. The sink
 * lasts as long as the object, while remove() and add() take the source away and bring it back.
 */
#include "support/pulse_microphone.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

namespace {

// pactl load-module's answer: the module's index, or -1.
long loadModule(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"load-module"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const RunResult loaded = runProgram("/usr/bin/pactl", command, std::chrono::seconds(10));
    if (!loaded.status.exited || loaded.status.code != 0) {
        return -1;
    }
    // pactl prints the index and a newline; stol reads "23\n" as 23 and throws when there is no
    // number.
    try {
        return std::stol(loaded.out);
    } catch (...) {
        return -1;
    }
}

// Resetting the index makes a second call do nothing, so the destructor may follow a test's own
// remove().
void unloadModule(long& module) {
    if (module >= 0) {
        runProgram("/usr/bin/pactl", {"unload-module", std::to_string(module)}, std::chrono::seconds(10));
        module = -1;
    }
}

}  // namespace

PulseMicrophone::PulseMicrophone(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
    sinkModule_ = loadModule(
        {"module-null-sink", "sink_name=" + name_ + "-feed", "rate=48000", "channels=1", "format=float32le"});
    if (sinkModule_ >= 0) {
        add();
    }
}

// The source goes first because it reads from the sink's monitor.
PulseMicrophone::~PulseMicrophone() {
    remove();
    unloadModule(sinkModule_);
}

bool PulseMicrophone::add() {
    // Overwrites the stored index, so call it again only after remove().
    sourceModule_ =
        loadModule({"module-remap-source", "master=" + name_ + "-feed.monitor", "source_name=" + name_,
                    "channels=1", "channel_map=mono", "master_channel_map=mono",
                    "source_properties='device.description=\"" + description_ + "\"'"});
    return sourceModule_ >= 0;
}

void PulseMicrophone::remove() {
    unloadModule(sourceModule_);
}

std::unique_ptr<Subprocess> PulseMicrophone::feed(const std::string& path) const {
    return std::make_unique<Subprocess>("/usr/bin/paplay",
                                        std::vector<std::string>{"--device=" + name_ + "-feed", path});
}

std::unique_ptr<Subprocess> PulseMicrophone::feedLater(const std::string& rawPath,
                                                       double delaySeconds) const {
    // pacat starts at once and its input stays silent until the sleep ends. The `<(...)` needs
    // bash, and `rawPath` must hold no single quote.
    return std::make_unique<Subprocess>(
        "/bin/bash",
        std::vector<std::string>{"-c", "exec /usr/bin/pacat --device=" + name_ +
                                           "-feed --format=float32le --channels=1 --rate=48000 < <(sleep " +
                                           std::to_string(delaySeconds) + "; exec cat '" + rawPath + "')"});
}

bool PulseMicrophone::makeDefault() const {
    const RunResult set =
        runProgram("/usr/bin/pactl", {"set-default-source", name_}, std::chrono::seconds(10));
    return set.status.exited && set.status.code == 0;
}

}  // namespace tavrin::testing
