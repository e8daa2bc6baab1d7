/*
 * Converts the process list records to JSON and back. Writing builds each object key by key, while
 * reading checks shape and types first and fills a record only from values that passed. The list
 * functions delegate each entry to AudioProcessInfo, and reading is all or nothing: one bad entry
 * rejects the whole list.
 */
#include "core/audio_process_list.h"

#include <limits>

namespace tavrin {

Json AudioProcessInfo::toJson() const {
    Json json = Json::object();
    json["pids"] = pids;
    json["name"] = name;
    json["bundleId"] = bundleId;
    json["isPlaying"] = isPlaying;
    return json;
}

std::optional<AudioProcessInfo> AudioProcessInfo::fromJson(const Json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    // All four lookups come before the test below, which compares each iterator with end() before
    // using it. Keys other than these four are ignored.
    const auto pids = json.find("pids");
    const auto name = json.find("name");
    const auto bundleId = json.find("bundleId");
    const auto isPlaying = json.find("isPlaying");
    if (pids == json.end() || !pids->is_array() || name == json.end() || !name->is_string() ||
        bundleId == json.end() || !bundleId->is_string() || isPlaying == json.end() ||
        !isPlaying->is_boolean()) {
        return std::nullopt;
    }
    AudioProcessInfo info;
    for (const auto& pid : *pids) {
        // A PID given as a string or a fraction such as 12.5 rejects the record instead of being
        // converted.
        if (!pid.is_number_integer()) {
            return std::nullopt;
        }
        const auto value = pid.get<std::int64_t>();
        // The range is checked on the 64-bit value before narrowing, so 2147483648 is refused
        // rather than turned into a negative PID.
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        info.pids.push_back(static_cast<std::int32_t>(value));
    }
    info.name = name->get<std::string>();
    info.bundleId = bundleId->get<std::string>();
    info.isPlaying = isPlaying->get<bool>();
    return info;
}

Json AudioProcessList::toJson() const {
    Json array = Json::array();
    for (const auto& source : sources) {
        array.push_back(source.toJson());
    }
    Json json = Json::object();
    json["sources"] = std::move(array);
    return json;
}

std::optional<AudioProcessList> AudioProcessList::fromJson(const Json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto sources = json.find("sources");
    // The key must be there, but its array may be empty, which gives a list without sources.
    if (sources == json.end() || !sources->is_array()) {
        return std::nullopt;
    }
    AudioProcessList list;
    for (const auto& source : *sources) {
        auto info = AudioProcessInfo::fromJson(source);
        if (!info) {
            return std::nullopt;
        }
        list.sources.push_back(std::move(*info));
    }
    return list;
}

}  // namespace tavrin
