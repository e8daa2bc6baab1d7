#include "cli/binary_audio_output_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

#include "output/tavrin_logger.h"

namespace tavrin {

namespace {

// How often a write that waits for the reader looks at the stop's deadline.
constexpr std::int64_t kWaitSliceMs = 100;
// A writer that has dropped nothing for this long has run out of queued audio.
constexpr std::chrono::milliseconds kQuietAfterDrops{20};

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

BinaryAudioOutputHandler::BinaryAudioOutputHandler(int fd) : fd_(fd) {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
        return;  // writes fail and are counted
    }
    if (S_ISSOCK(status.st_mode)) {
        socket_ = true;
    } else if (S_ISFIFO(status.st_mode)) {
        // A new open file description of the same pipe: its O_NONBLOCK is ours alone. Without a
        // reader this fails (ENXIO), and the plain descriptor ends the process by SIGPIPE as usual.
        const std::string path = "/proc/self/fd/" + std::to_string(fd_);
        pipe_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
}

long BinaryAudioOutputHandler::writeSome(const std::uint8_t* data, std::int64_t count) {
    const auto size = static_cast<std::size_t>(count);
    if (socket_) {
        return ::send(fd_, data, size, MSG_DONTWAIT);  // no MSG_NOSIGNAL: a gone host ends us by SIGPIPE
    }
    return ::write(pipe_.valid() ? pipe_.get() : fd_, data, size);
}

bool BinaryAudioOutputHandler::waitUntilWritable() {
    const int fd = pipe_.valid() ? pipe_.get() : fd_;
    waiting_.store(true);
    for (;;) {
        const std::int64_t left = deadlineNs_.load() - steadyNanoseconds(std::chrono::steady_clock::now());
        if (left <= 0) {
            waiting_.store(false);
            return false;
        }
        const std::int64_t leftMs = (left + 999'999) / 1'000'000;
        pollfd writable{fd, POLLOUT, 0};
        // A reader that went away shows as ready: the next write ends the process by SIGPIPE.
        const int ready = ::poll(&writable, 1, static_cast<int>(std::min(leftMs, kWaitSliceMs)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            waiting_.store(false);
            return ready > 0;
        }
    }
}

void BinaryAudioOutputHandler::handleAudioData(const std::uint8_t* data, std::int64_t count) {
    std::int64_t written = 0;
    while (written < count) {
        const long result = writeSome(data + written, count - written);
        if (result > 0) {
            written += result;
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitUntilWritable()) {
                break;  // the stop's deadline has passed (or poll failed)
            }
        } else {
            // Any other error, and a write that makes no progress, end this chunk: retrying could
            // spin for ever, and the next chunk starts afresh.
            writeFailed_.store(true);
            break;
        }
    }
    if (written < count) {
        notDelivered_.fetch_add(count - written);
        lastDropNs_.store(steadyNanoseconds(std::chrono::steady_clock::now()));
    }
}

void BinaryAudioOutputHandler::waitWhileBehind(std::chrono::steady_clock::time_point limit) const {
    const std::int64_t quietNs = std::chrono::nanoseconds(kQuietAfterDrops).count();
    for (auto now = std::chrono::steady_clock::now(); now < limit; now = std::chrono::steady_clock::now()) {
        if (!waiting_.load() && steadyNanoseconds(now) - lastDropNs_.load() >= quietNs) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void BinaryAudioOutputHandler::stopWritingBy(std::chrono::steady_clock::time_point deadline) {
    deadlineNs_.store(steadyNanoseconds(deadline));
}

void BinaryAudioOutputHandler::handleMetadata(AudioStreamMetadata metadata) {
    logger()->writeMessage(MessageType::metadata, metadata);
}

void BinaryAudioOutputHandler::handleStreamStart() {
    logger()->writeMessage(MessageType::streamStart);
}

void BinaryAudioOutputHandler::handleStreamStop() {
    if (const std::int64_t dropped = notDelivered_.load(); dropped > 0) {
        logger()->error(
            "Not all audio reached standard output",
            {{"bytes_not_delivered", std::to_string(dropped)},
             {"reason", writeFailed_.load() ? "a write to standard output failed"
                                            : "standard output was not read in time for the stop"}});
    }
    logger()->writeMessage(MessageType::streamStop);
}

}  // namespace tavrin
