#include "output/tavrin_logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tavrin {

void StderrJSONLogger::log(MessageType level, std::string_view message, const LogContext* context) {
    LogData data{std::string(message), context ? std::optional<LogContext>(*context) : std::nullopt};
    writeMessage(level, std::optional<Json>(data.toJson()));
}

void StderrJSONLogger::writeMessage(MessageType type, std::optional<Json> data) {
    std::string line;
    try {
        line = Message(type, std::move(data)).toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return;  // a payload that cannot be encoded loses its line; there is nowhere to report it
    }
    line.push_back('\n');
    writeLine(line);
}

void StderrJSONLogger::writeLine(const std::string& line) {
    // One lock across the whole write: a pipe may take a long line in several pieces.
    std::lock_guard lock(writeMutex_);
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = ::write(fd_, line.data() + written, line.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // a failed write to standard error is neither retried nor reported
        }
    }
}

namespace {

std::atomic<std::shared_ptr<TavrinLogger>>& loggerSlot() {
    static std::atomic<std::shared_ptr<TavrinLogger>> slot{std::make_shared<StderrJSONLogger>()};
    return slot;
}

}  // namespace

std::shared_ptr<TavrinLogger> TavrinLogging::logger() {
    return loggerSlot().load();
}

void TavrinLogging::setLogger(std::shared_ptr<TavrinLogger> replacement) {
    loggerSlot().store(std::move(replacement));
}

}  // namespace tavrin
