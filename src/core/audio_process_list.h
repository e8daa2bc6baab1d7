#pragma once

// The process list records: one entry per owning application with its processes, and the
// envelope that the list commands write as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output/message.h"

namespace tavrin {

// One audio source: an owner with its processes.
struct AudioProcessInfo {
    std::vector<std::int32_t> pids;  // ascending
    std::string name;
    std::string bundleId;  // "" when none is known
    bool isPlaying = false;

    // Keys in the order pids, name, bundleId, isPlaying; every key is always present.
    Json toJson() const;
    // Every key is required, with its JSON type; none when one is missing or of another type.
    static std::optional<AudioProcessInfo> fromJson(const Json& json);

    friend bool operator==(const AudioProcessInfo&, const AudioProcessInfo&) = default;
};

struct AudioProcessList {
    std::vector<AudioProcessInfo> sources;

    Json toJson() const;
    static std::optional<AudioProcessList> fromJson(const Json& json);

    friend bool operator==(const AudioProcessList&, const AudioProcessList&) = default;
};

}  // namespace tavrin
