#include "cli/stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tavrin {

namespace {

// The signal that asked for the stop, 0 for none. The only thing a handler writes.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The self-pipe that wakes the loop early. Made once and kept for the life of the process: a
// handler may run at any time, and must never write to a descriptor that was closed and reused.
std::atomic<int> wakeReadFd{-1};
std::atomic<int> wakeWriteFd{-1};

}  // namespace

void installStopHandlers() {
    stopSignal.store(0);
    // Without a pipe the loop still wakes at the end of each wait.
    if (int fds[2]; wakeWriteFd.load() < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeReadFd.store(fds[0]);
        wakeWriteFd.store(fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void requestStop(int signalNumber) {
    const int savedErrno = errno;
    int none = 0;
    stopSignal.compare_exchange_strong(none, signalNumber);
    if (const int fd = wakeWriteFd.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

int stopRequest() {
    return stopSignal.load();
}

int waitForStopRequest(int timeoutMs) {
    const int readFd = wakeReadFd.load();
    pollfd wake{readFd, POLLIN, 0};
    ::poll(&wake, readFd >= 0 ? 1 : 0, timeoutMs);
    char bytes[64];
    while (readFd >= 0 && ::read(readFd, bytes, sizeof bytes) > 0) {
    }
    return stopRequest();
}

}  // namespace tavrin
