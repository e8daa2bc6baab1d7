#include "util/guard_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#if !__GLIBC_PREREQ(2, 34)
#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#endif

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

#if __GLIBC_PREREQ(2, 34)

const char* signalAbbreviation(int signal) {
    return ::sigabbrev_np(signal);
}

int addCloseFrom(posix_spawn_file_actions_t* actions, int from) {
    return posix_spawn_file_actions_addclosefrom_np(actions, from);
}

#else

// Built against a C library older than 2.34 (the portable build, for systems from glibc 2.31 on):
// the two functions it lacks are found at run time, so that where the system has them the binary
// does what one built against them does.
template <typename Function>
Function newerLibcFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

// Before glibc 2.32 the same names are in the library's table sys_sigabbrev, which later releases
// keep for old binaries only.
const char* signalAbbreviation(int signal) {
    static const auto function = newerLibcFunction<const char* (*)(int)>("sigabbrev_np");
    if (function != nullptr) {
        return function(signal);
    }
    static const auto* table = static_cast<const char* const*>(::dlsym(RTLD_DEFAULT, "sys_sigabbrev"));
    return table != nullptr && signal > 0 && signal < NSIG ? table[signal] : nullptr;
}

// Before glibc 2.34 each descriptor open now from `from` on is closed one by one; the spawn passes
// over one that was closed in between.
int addCloseFrom(posix_spawn_file_actions_t* actions, int from) {
    static const auto function = newerLibcFunction<int (*)(posix_spawn_file_actions_t*, int)>(
        "posix_spawn_file_actions_addclosefrom_np");
    if (function != nullptr) {
        return function(actions, from);
    }
    struct FolderCloser {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    const std::unique_ptr<DIR, FolderCloser> folder(::opendir("/proc/self/fd"));
    if (!folder) {
        return errno;
    }
    const int own = ::dirfd(folder.get());
    int result = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd >= from && fd != own && result == 0) {
            result = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
        }
    }
    return result;
}

#endif

std::string describeGuardStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char* name = signalAbbreviation(WTERMSIG(status));
        return name != nullptr ? std::string("killed by SIG") + name
                               : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}

}  // namespace

GuardProcess::GuardProcess(std::string name, std::string what, std::chrono::milliseconds exitWait)
    : name_(std::move(name)), what_(std::move(what)), exitWait_(exitWait) {}

GuardProcess::~GuardProcess() {
    socket_.reset();  // the guard sees the end of its records
    processFd_.reset();
    if (child_ <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + exitWait_;
    while (::waitpid(child_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Expected<void, std::string> GuardProcess::start(const std::string& executable) {
    if (started_) {
        return {};
    }
    started_ = true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return unexpected("cannot make a socket for " + what_ + ": " + std::strerror(errno));
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    // dup2 onto the same number would keep close-on-exec, so the guard's end must not be it already.
    if (theirs.get() == kRecordsDescriptor) {
        theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kRecordsDescriptor + 1));
        if (!theirs.valid()) {
            return unexpected("cannot make a socket for " + what_ + ": " + std::strerror(errno));
        }
    }
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), kRecordsDescriptor);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    addCloseFrom(&setup.actions, kRecordsDescriptor + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string argv0 = name_;
    char* const arguments[] = {argv0.data(), nullptr};
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, executable.c_str(), &setup.actions, &setup.attributes, arguments, environ);
    if (spawned != 0) {
        return unexpected("cannot start " + what_ + ": " + std::strerror(spawned));
    }
    socket_ = std::move(ours);
    child_ = child;
    // Readable once the guard has ended. Kernels before 5.3 have none: the socket stands in.
    processFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    return {};
}

Expected<void, std::string> GuardProcess::send(std::string_view record) {
    if (record.find('\n') != std::string_view::npos) {
        return unexpected("a record for " + what_ + " holds a line break");
    }
    if (!socket_.valid()) {
        return unexpected(what_ + " has gone");
    }
    std::string line;
    line.reserve(record.size() + 1);
    line.append(record).push_back('\n');
    // Records are short and the guard drains them at once, so each goes whole. A guard that has gone
    // gives EPIPE here, never SIGPIPE.
    ssize_t sent = -1;
    do {
        sent = ::send(socket_.get(), line.data(), line.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(line.size())) {
        return unexpected(what_ + " has gone");
    }
    return {};
}

std::string GuardProcess::collect() {
    socket_.reset();
    processFd_.reset();
    if (child_ <= 0) {
        return "ended";
    }
    // Called where nothing may wait (an event loop, with its lock held).
    int status = 0;
    const pid_t reaped = ::waitpid(child_, &status, WNOHANG);
    if (reaped == 0) {
        return "closed its records";  // still running: the destructor reaps it
    }
    child_ = -1;
    return reaped > 0 ? describeGuardStatus(status) : "ended";
}

// The name alone is not enough, as anyone can start a program under it; the records descriptor
// must be a socket too.
bool GuardProcess::isGuard(const char* argv0, std::string_view name) {
    struct stat records {};
    return argv0 != nullptr && name == argv0 && ::fstat(kRecordsDescriptor, &records) == 0 &&
           S_ISSOCK(records.st_mode);
}

void GuardProcess::readRecords(FunctionRef<void(const std::string&)> record) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(kRecordsDescriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;  // the starter closed its end, or died: what was not a whole line never was sent
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end = 0; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            record(pending.substr(start, end - start));
        }
        // Keeps the unfinished tail for the next read: "a\nb" followed by "c\n" gives the records
        // "a" and "bc".
        pending.erase(0, start);
    }
}

// SIGALRM's default action ends the process when the time is up. A later call replaces the earlier
// limit, and zero cancels it.
void GuardProcess::limitLifetime(std::chrono::seconds lifetime) {
    ::alarm(static_cast<unsigned>(lifetime.count()));
}

}  // namespace tavrin
