#include "util/guard_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tavrin {

namespace {

// posix_spawn attributes and file actions, destroyed however the spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Expected<GuardProcess, std::string> startGuardProcess(const std::string& executable, const std::string& name,
                                                      int descriptor, const std::string& what) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return unexpected("cannot make a socket for " + what + ": " + std::strerror(errno));
    }
    // dup2 onto the same number would keep close-on-exec, so the guard's end must not be it already.
    if (ends[1] == descriptor) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, descriptor + 1);
        ::close(ends[1]);
        ends[1] = moved;
        if (moved < 0) {
            ::close(ends[0]);
            return unexpected("cannot make a socket for " + what + ": " + std::strerror(errno));
        }
    }
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, ends[1], descriptor);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, descriptor + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string argv0 = name;
    char* const arguments[] = {argv0.data(), nullptr};
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, executable.c_str(), &setup.actions, &setup.attributes, arguments, environ);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return unexpected("cannot start " + what + ": " + std::strerror(spawned));
    }
    return GuardProcess{ends[0], child};
}

void reapGuardProcess(pid_t pid, std::chrono::milliseconds wait) {
    if (pid <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tavrin
