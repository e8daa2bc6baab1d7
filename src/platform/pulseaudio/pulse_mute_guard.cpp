/*
 * Tells a separate guard process about the mute sink and the moved streams as one-line text
 * records, and does the clean-up in that process. The PulseMuteGuard methods send S, M, R and D
 * records; runMuteGuard() gathers them until the input ends. Unless D arrived or no sink was ever
 * named, it then opens its own server connection, moves streams back and unloads the module last.
 */
#include "platform/pulseaudio/pulse_mute_guard.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/pulseaudio/pulse_server.h"
#include "platform/pulseaudio/pulse_timeouts.h"

namespace tavrin::pulseaudio {

namespace {

std::string& muteGuardExecutable() {
    static std::string path = "/proc/self/exe";
    return path;
}

}  // namespace

void setMuteGuardExecutable(std::string path) {
    muteGuardExecutable() = std::move(path);
}

PulseMuteGuard::PulseMuteGuard() : process_(kProcessName, "the mute guard", kTimeouts.guardExit) {}

Expected<void, std::string> PulseMuteGuard::start() {
    return process_.start(muteGuardExecutable());
}

Expected<void, std::string> PulseMuteGuard::sink(std::uint32_t module, const std::string& name) {
    return process_.send("S " + std::to_string(module) + " " + name);
}

Expected<void, std::string> PulseMuteGuard::moved(std::uint32_t input, std::uint32_t from) {
    return process_.send("M " + std::to_string(input) + " " + std::to_string(from));
}

Expected<void, std::string> PulseMuteGuard::returned(std::uint32_t input) {
    return process_.send("R " + std::to_string(input));
}

Expected<void, std::string> PulseMuteGuard::done() {
    return process_.send("D");
}

bool isMuteGuardProcess(const char* argv0) {
    return GuardProcess::isGuard(argv0, PulseMuteGuard::kProcessName);
}

void runMuteGuard() {
    std::uint32_t module = PA_INVALID_INDEX;
    std::string sinkName;
    std::map<std::uint32_t, std::uint32_t> moved;
    bool done = false;
    GuardProcess::readRecords([&](const std::string& line) {
        if (done) {
            return;  // nothing after the end counts
        }
        // "M 42 3" sets moved[42] = 3, and a later "R 42" drops the entry; a repeated M for 42
        // replaces the sink to go back to. Extraction stops at white space, so a sink name must
        // contain none.
        std::istringstream fields(line);
        char kind = 0;
        fields >> kind;
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        if (kind == 'D') {
            done = true;
        } else if (kind == 'S' && fields >> a >> sinkName) {
            module = a;
        } else if (kind == 'M' && fields >> a >> b) {
            moved[a] = b;
        } else if (kind == 'R' && fields >> a) {
            moved.erase(a);
        }
    });
    if (done || module == PA_INVALID_INDEX) {
        ::_exit(0);  // everything was given back, or there was nothing to give
    }
    GuardProcess::limitLifetime(kTimeouts.guardLifetime);
    PulseServer server;
    if (!server.open("tavrin-guard", kTimeouts.server)) {
        ::_exit(0);  // no server: nothing of ours is left
    }
    MainloopLock lock(server.loop());
    // Looked up by name, since only the module's index was sent. If the sink is gone the result is
    // PA_INVALID_INDEX, and the module is not unloaded.
    const std::uint32_t muteSink = server.sinkNamed(sinkName);
    std::vector<pa_operation*> operations;
    for (const auto& [index, from] : moved) {
        const auto input = server.sinkInputs().find(index);
        if (input == server.sinkInputs().end() || input->second.sink != muteSink) {
            continue;  // gone, or moved elsewhere by the user
        }
        // With a recorded sink 3 that has since been removed, the stream goes to the default sink
        // instead.
        const std::uint32_t to = server.sinks().contains(from) ? from : server.defaultSink();
        if (to != PA_INVALID_INDEX && to != muteSink) {
            operations.push_back(libpulse().pa_context_move_sink_input_by_index(server.context(), index, to,
                                                                                nullptr, nullptr));
        }
    }
    // All moves are sent before the first wait, so they proceed together while each wait has its
    // own limit.
    for (pa_operation* operation : operations) {
        server.wait(operation, kTimeouts.release);
    }
    if (muteSink != PA_INVALID_INDEX) {
        // Comes after the moves, so the streams have been asked to leave before their sink
        // disappears.
        server.wait(libpulse().pa_context_unload_module(server.context(), module, nullptr, nullptr),
                    kTimeouts.release);
    }
    ::_exit(0);
}

}  // namespace tavrin::pulseaudio
