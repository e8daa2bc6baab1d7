#pragma once

// The envelope of every line on standard error: {"timestamp", "message_type", "data"}.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/message_type.h"

namespace tavrin {

// Objects keep the order in which their keys were written, so lines read in a stable order.
using Json = nlohmann::ordered_json;

// A log line's context: text keys to text values, in the order the caller gave them.
using LogContext = std::vector<std::pair<std::string, std::string>>;

// A payload is any record with a JSON mapping.
template <typename T>
concept JsonPayload = requires(const T& payload) {
    { payload.toJson() } -> std::convertible_to<Json>;
};

struct LogData {
    std::string message;
    std::optional<LogContext> context;

    Json toJson() const;
};

class Message {
  public:
    using Clock = std::chrono::system_clock;

    // The timestamp is the current time; no caller supplies one.
    Message(MessageType type, std::optional<Json> data);

    Clock::time_point timestamp() const { return timestamp_; }
    MessageType type() const { return type_; }
    const std::optional<Json>& data() const { return data_; }

    Json toJson() const;

  private:
    Clock::time_point timestamp_;
    MessageType type_;
    std::optional<Json> data_;
};

// ISO 8601 in UTC with milliseconds: 2024-06-01T08:15:30.250Z.
std::string formatTimestamp(Message::Clock::time_point time);

}  // namespace tavrin
