#include "platform/pulseaudio/pulse_mute_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/pulseaudio/pulse_server.h"
#include "platform/pulseaudio/pulse_timeouts.h"
#include "util/guard_process.h"

namespace tavrin::pulseaudio {

namespace {

// How long the guard may take in all once it cleans up: it must never linger.
constexpr unsigned kGuardLifetimeSeconds = 10;
// How long a clean end waits for the guard to exit, so it leaves no zombie.
constexpr std::chrono::milliseconds kGuardExitWait{100};

std::string& muteGuardExecutable() {
    static std::string path = "/proc/self/exe";
    return path;
}

}  // namespace

void setMuteGuardExecutable(std::string path) {
    muteGuardExecutable() = std::move(path);
}

PulseMuteGuard::~PulseMuteGuard() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
    reapGuardProcess(child_, kGuardExitWait);
}

Expected<void, std::string> PulseMuteGuard::start() {
    auto guard = startGuardProcess(muteGuardExecutable(), kProcessName, kRecordsDescriptor, "the mute guard");
    if (!guard) {
        return unexpected(guard.error());
    }
    socket_ = guard.value().socket;
    child_ = guard.value().pid;
    return {};
}

void PulseMuteGuard::sink(std::uint32_t module, const std::string& name) {
    send("S " + std::to_string(module) + " " + name + "\n");
}

void PulseMuteGuard::moved(std::uint32_t input, std::uint32_t from) {
    send("M " + std::to_string(input) + " " + std::to_string(from) + "\n");
}

void PulseMuteGuard::returned(std::uint32_t input) {
    send("R " + std::to_string(input) + "\n");
}

void PulseMuteGuard::done() {
    send("D\n");
}

bool PulseMuteGuard::send(const std::string& record) {
    if (socket_ < 0) {
        return false;
    }
    ssize_t sent = -1;
    do {
        sent = ::send(socket_, record.data(), record.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(record.size());
}

bool isMuteGuardProcess(const char* argv0) {
    struct stat records {};
    return argv0 != nullptr && std::strcmp(argv0, PulseMuteGuard::kProcessName) == 0 &&
           ::fstat(PulseMuteGuard::kRecordsDescriptor, &records) == 0 && S_ISSOCK(records.st_mode);
}

void runMuteGuard() {
    std::string records;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(PulseMuteGuard::kRecordsDescriptor, buffer, sizeof buffer);
        if (got > 0) {
            records.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    std::uint32_t module = PA_INVALID_INDEX;
    std::string sinkName;
    std::map<std::uint32_t, std::uint32_t> moved;
    std::istringstream lines(records);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        char kind = 0;
        fields >> kind;
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        if (kind == 'D') {
            ::_exit(0);
        } else if (kind == 'S' && fields >> a >> sinkName) {
            module = a;
        } else if (kind == 'M' && fields >> a >> b) {
            moved[a] = b;
        } else if (kind == 'R' && fields >> a) {
            moved.erase(a);
        }
    }
    if (module == PA_INVALID_INDEX) {
        ::_exit(0);
    }
    ::alarm(kGuardLifetimeSeconds);  // from here on bounded: the default action of SIGALRM ends it
    PulseServer server;
    if (!server.open("tavrin-guard", kTimeouts.server)) {
        ::_exit(0);  // no server: nothing of ours is left
    }
    MainloopLock lock(server.loop());
    const std::uint32_t muteSink = server.sinkNamed(sinkName);
    std::vector<pa_operation*> operations;
    for (const auto& [index, from] : moved) {
        const auto input = server.sinkInputs().find(index);
        if (input == server.sinkInputs().end() || input->second.sink != muteSink) {
            continue;  // gone, or moved elsewhere by the user
        }
        const std::uint32_t to = server.sinks().contains(from) ? from : server.defaultSink();
        if (to != PA_INVALID_INDEX && to != muteSink) {
            operations.push_back(libpulse().pa_context_move_sink_input_by_index(server.context(), index, to,
                                                                                nullptr, nullptr));
        }
    }
    for (pa_operation* operation : operations) {
        server.wait(operation, kTimeouts.release);
    }
    if (muteSink != PA_INVALID_INDEX) {
        server.wait(libpulse().pa_context_unload_module(server.context(), module, nullptr, nullptr),
                    kTimeouts.release);
    }
    ::_exit(0);
}

}  // namespace tavrin::pulseaudio
