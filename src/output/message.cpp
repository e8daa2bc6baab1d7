/*
 * Builds the JSON form of a log line. A Message takes its time when constructed, and toJson()
 * later joins that time, the wire name of its type and the payload, which LogData can supply.
 */
#include "output/message.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace tavrin {

std::string_view wireText(MessageType type) {
    switch (type) {
        case MessageType::metadata:
            return "metadata";
        case MessageType::streamStart:
            return "stream_start";
        case MessageType::streamStop:
            return "stream_stop";
        case MessageType::info:
            return "info";
        case MessageType::error:
            return "error";
        case MessageType::debug:
            return "debug";
    }
    return "debug";
}

Json LogData::toJson() const {
    Json json = Json::object();
    json["message"] = message;
    // A context that is present but empty still gives an empty object.
    if (context) {
        Json members = Json::object();
        for (const auto& [key, value] : *context) {
            // A repeated key keeps its first position and takes the last value.
            members[key] = value;
        }
        json["context"] = std::move(members);
    }
    return json;
}

Message::Message(MessageType type, std::optional<Json> data)
    : timestamp_(Clock::now()), type_(type), data_(std::move(data)) {}

Json Message::toJson() const {
    Json json = Json::object();
    json["timestamp"] = formatTimestamp(timestamp_);
    json["message_type"] = std::string(wireText(type_));
    if (data_) {
        json["data"] = *data_;
    }
    return json;
}

std::string formatTimestamp(Message::Clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();
    // For -250 ms the casts give 0 s and -250 ms; borrowing a second makes that -1 s and 750 ms,
    // printed as 1969-12-31T23:59:59.750Z.
    if (millis < 0) {  // times before 1970 truncate towards the earlier second
        seconds -= std::chrono::seconds(1);
        millis += 1000;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    // Fills the caller's own struct, so threads formatting at once don't share a buffer as with
    // gmtime.
    gmtime_r(&whole, &utc);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text.data();
}

}  // namespace tavrin
