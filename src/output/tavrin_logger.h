#pragma once

// The process-wide logger: every log line and protocol message on standard error goes through it.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "output/message.h"

namespace tavrin {

class TavrinLogger {
  public:
    virtual ~TavrinLogger() = default;

    // One log line at the given level (info, error or debug). A null context gives a line without a
    // "context" key; an empty one gives "context":{}.
    virtual void log(MessageType level, std::string_view message, const LogContext* context) = 0;

    // One envelope with the given payload. A logger that does not provide this writes no metadata
    // and no stream markers.
    virtual void writeMessage(MessageType type, std::optional<Json> data) {
        (void)type;
        (void)data;
    }

    void debug(std::string_view message) { log(MessageType::debug, message, nullptr); }
    void debug(std::string_view message, const LogContext& context) {
        log(MessageType::debug, message, &context);
    }
    void info(std::string_view message) { log(MessageType::info, message, nullptr); }
    void info(std::string_view message, const LogContext& context) {
        log(MessageType::info, message, &context);
    }
    void error(std::string_view message) { log(MessageType::error, message, nullptr); }
    void error(std::string_view message, const LogContext& context) {
        log(MessageType::error, message, &context);
    }

    template <JsonPayload Payload>
    void writeMessage(MessageType type, const Payload& payload) {
        writeMessage(type, std::optional<Json>(payload.toJson()));
    }
    void writeMessage(MessageType type) { writeMessage(type, std::optional<Json>()); }
};

// Writes each envelope as one compact JSON line to a descriptor (standard error unless told
// otherwise). Lines stay whole when several threads log at once, and text that is not valid UTF-8
// (names from other programs) has its bad bytes replaced rather than losing the line.
class StderrJSONLogger : public TavrinLogger {
  public:
    explicit StderrJSONLogger(int fd = 2) : fd_(fd) {}

    using TavrinLogger::writeMessage;
    void writeMessage(MessageType type, std::optional<Json> data) override;
    void log(MessageType level, std::string_view message, const LogContext* context) override;

  private:
    void writeLine(const std::string& line);

    const int fd_;
    std::mutex writeMutex_;
};

// The holder of the process-wide logger: created on first use, never torn down.
class TavrinLogging {
  public:
    TavrinLogging() = delete;

    // The current logger; callers fetch it at each use and keep no copy.
    static std::shared_ptr<TavrinLogger> logger();
    // Replaces the logger; belongs before capture starts (tests install recording loggers).
    static void setLogger(std::shared_ptr<TavrinLogger> replacement);
};

// The current logger, for brevity at call sites.
inline std::shared_ptr<TavrinLogger> logger() {
    return TavrinLogging::logger();
}

}  // namespace tavrin
