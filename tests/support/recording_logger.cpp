/*
 * Keeps log calls in memory so that tests can look at them afterwards. Both logging entry points
 * append to one list under a mutex, and the readers return copies, which stay valid while other
 * threads go on logging. LoggerCapture swaps such a recorder in as the global logger for its own
 * lifetime.
 */
#include "support/recording_logger.h"

namespace tavrin::testing {

std::optional<std::string> LoggedLine::value(const std::string& key) const {
    if (!context) {
        return std::nullopt;
    }
    for (const auto& [k, v] : *context) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

void RecordingLogger::log(MessageType level, std::string_view message, const LogContext* context) {
    std::lock_guard lock(mutex_);
    // The text and context are copied, since the view and the pointer need not outlive the call.
    lines_.push_back({level, std::string(message),
                      context ? std::optional<LogContext>(*context) : std::nullopt, std::nullopt});
}

void RecordingLogger::writeMessage(MessageType type, std::optional<Json> data) {
    std::lock_guard lock(mutex_);
    lines_.push_back({type, std::string(wireText(type)), std::nullopt, std::move(data)});
}

std::vector<LoggedLine> RecordingLogger::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingLogger::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    for (const auto& line : lines_) {
        messages.push_back(line.message);
    }
    return messages;
}

std::vector<LoggedLine> RecordingLogger::linesWithMessage(const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedLine> found;
    for (const auto& line : lines_) {
        if (line.message == message) {
            found.push_back(line);
        }
    }
    return found;
}

void RecordingLogger::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

LoggerCapture::LoggerCapture()
    : previous_(TavrinLogging::logger()), recorder_(std::make_shared<RecordingLogger>()) {
    TavrinLogging::setLogger(recorder_);
}

LoggerCapture::~LoggerCapture() {
    // Nested captures must end in reverse order, or an earlier recorder would be put back as the
    // logger.
    TavrinLogging::setLogger(previous_);
}

}  // namespace tavrin::testing
