#pragma once

// A logger for tests: keeps every line it is given, and installs itself as the process-wide
// logger for the lifetime of a LoggerCapture.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output/tavrin_logger.h"

namespace tavrin::testing {

struct LoggedLine {
    MessageType type;
    std::string message;                // empty for metadata and stream markers
    std::optional<LogContext> context;  // log lines only
    std::optional<Json> data;           // metadata payload

    // The value of one context key, or nullopt.
    std::optional<std::string> value(const std::string& key) const;
};

class RecordingLogger : public TavrinLogger {
  public:
    using TavrinLogger::writeMessage;
    void log(MessageType level, std::string_view message, const LogContext* context) override;
    void writeMessage(MessageType type, std::optional<Json> data) override;

    std::vector<LoggedLine> lines() const;
    // The messages of the log lines, in order (markers and metadata appear as their wire text).
    std::vector<std::string> messages() const;
    // The lines whose message is exactly `message`.
    std::vector<LoggedLine> linesWithMessage(const std::string& message) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// Installs a RecordingLogger and restores the previous logger when it goes.
class LoggerCapture {
  public:
    LoggerCapture();
    ~LoggerCapture();
    LoggerCapture(const LoggerCapture&) = delete;
    LoggerCapture& operator=(const LoggerCapture&) = delete;

    RecordingLogger& operator*() { return *recorder_; }
    RecordingLogger* operator->() { return recorder_.get(); }

  private:
    std::shared_ptr<TavrinLogger> previous_;
    std::shared_ptr<RecordingLogger> recorder_;
};

}  // namespace tavrin::testing
