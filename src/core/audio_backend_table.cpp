#include "core/audio_backend_table.h"

#include <optional>

namespace tavrin {

namespace {

// Why the entry at `chosen` is taken over those before it: the first of them that answered, or,
// when none did, that none answered. Nothing when it is the first entry.
std::string passedOverReason(const AudioBackendTable& table, std::size_t chosen,
                             std::optional<std::size_t> firstAnswered) {
    if (firstAnswered) {
        return "the " + table[*firstAnswered].serverName +
               " server carries no audio: " + table[chosen].serverName + " serves it";
    }
    if (chosen == 0) {
        return {};
    }
    std::string servers;
    for (std::size_t i = 0; i < chosen; ++i) {
        servers += (i == 0 ? "" : " or ") + table[i].serverName;
    }
    return "no " + servers + " server answers";
}

}  // namespace

BackendChoice chooseBackend(const AudioBackendTable& table) {
    using Answer = BackendProbe::Answer;
    // The first entry that answered without being certain, held until a later one is.
    BackendChoice kept;
    Answer keptAnswer = Answer::none;
    std::optional<std::size_t> firstAnswered;
    for (std::size_t i = 0; i < table.size(); ++i) {
        BackendProbe probe = table[i].probe();
        if (probe.answer == Answer::none || !probe.backend) {
            continue;
        }
        if (probe.answer == Answer::certain) {
            return {std::move(probe.backend), i, passedOverReason(table, i, firstAnswered)};
        }
        if (probe.answer == Answer::layer && keptAnswer == Answer::weak) {
            break;  // the earlier server answered itself, and this layer shows it carries the audio
        }
        if (!firstAnswered) {
            kept = {std::move(probe.backend), i, passedOverReason(table, i, std::nullopt)};
            keptAnswer = probe.answer;
            firstAnswered = i;
        }
    }
    return kept;
}

const AudioBackendEntry* findBackend(const AudioBackendTable& table, std::string_view name) {
    for (const AudioBackendEntry& entry : table) {
        if (entry.name == name) {
            return &entry;
        }
        for (const std::string& alias : entry.aliases) {
            if (alias == name) {
                return &entry;
            }
        }
    }
    return nullptr;
}

std::string backendNames(const AudioBackendTable& table) {
    std::string names;
    for (const AudioBackendEntry& entry : table) {
        names += (names.empty() ? "" : ", ") + entry.name;
    }
    return names;
}

std::string noAudioServerMessage(const AudioBackendTable& table) {
    std::string servers;
    for (std::size_t i = 0; i < table.size(); ++i) {
        servers += (i == 0 ? "" : " or ") + table[i].serverName;
    }
    std::string message = "no audio server (" + servers + ") could be reached";
    std::string separator = ": ";
    for (const AudioBackendEntry& entry : table) {
        if (!entry.libraryError) {
            continue;
        }
        if (std::string error = entry.libraryError(); !error.empty()) {
            message += separator + error;
            separator = "; ";
        }
    }
    return message;
}

}  // namespace tavrin
