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

extern char** environ;

namespace tavrin::pulseaudio {

namespace {

// How long the guard may take in all once it cleans up: it must never linger.
constexpr unsigned kGuardLifetimeSeconds = 10;
// How long a clean end waits for the guard to exit, so it leaves no zombie.
constexpr std::chrono::milliseconds kGuardExitWait{100};

struct GuardSpawn {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    GuardSpawn() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~GuardSpawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    GuardSpawn(const GuardSpawn&) = delete;
    GuardSpawn& operator=(const GuardSpawn&) = delete;
};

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
    if (child_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kGuardExitWait;
        while (::waitpid(child_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

Expected<void, std::string> PulseMuteGuard::start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return unexpected(std::string("cannot make a socket for the mute guard: ") + std::strerror(errno));
    }
    if (ends[1] == kRecordsDescriptor) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kRecordsDescriptor + 1);
        ::close(ends[1]);
        ends[1] = moved;
        if (moved < 0) {
            ::close(ends[0]);
            return unexpected(std::string("cannot make a socket for the mute guard: ") +
                              std::strerror(errno));
        }
    }
    GuardSpawn setup;
    // Only its records socket and /dev/null; a session of its own keeps a terminal's signals away.
    posix_spawn_file_actions_adddup2(&setup.actions, ends[1], kRecordsDescriptor);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, kRecordsDescriptor + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string name = kProcessName;
    char* const arguments[] = {name.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, muteGuardExecutable().c_str(), &setup.actions,
                                      &setup.attributes, arguments, environ);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return unexpected(std::string("cannot start the mute guard: ") + std::strerror(spawned));
    }
    socket_ = ends[0];
    child_ = child;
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
