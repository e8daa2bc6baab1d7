#pragma once

// The audio backends tavrin knows, one entry each, and the rule that picks the one whose server
// carries the desktop's audio. A backend's folder under src/platform exposes its entry; the table
// lists them in order of preference, and nothing outside a backend's folder names it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_backend.h"

namespace tavrin {

// What a backend's probe found: how sure it is that its server carries the desktop's audio, and
// the backend it connected to find out, handed over so it is not connected twice.
struct BackendProbe {
    enum class Answer {
        none,     // no server answers
        weak,     // a server answers but may carry no audio (nothing to play to): taken only when
                  // no later entry is certain
        layer,    // a compatibility layer over an earlier entry's server: that earlier entry is
                  // taken if it answered, this one only when none before it did
        certain,  // the server plays the desktop's audio: taken at once, no later entry is asked
    };
    Answer answer = Answer::none;
    std::unique_ptr<AudioBackend> backend;  // connected; null when none answers
};

struct AudioBackendEntry {
    std::string name;                  // how the debug lines and TAVRIN_AUDIO_BACKEND name it
    std::vector<std::string> aliases;  // other names TAVRIN_AUDIO_BACKEND takes for it
    std::string serverName;            // how messages name its audio server
    // Connects to the server, quietly: a server that is not there is no error while choosing.
    std::function<BackendProbe()> probe;
    // The backend for a forced choice: connects on first use and reports every failure.
    std::function<std::unique_ptr<AudioBackend>()> make;
    // A backend may run this executable again as a helper of its own: runs it, and does not
    // return, when this process is one. Empty when the backend has none.
    std::function<void(const char* argv0)> runHelperIfAsked;
    // Why the backend's client library cannot be loaded on this system; empty when it can. Asked
    // only once no server answered, for the message that says so. Empty when the backend has none.
    std::function<std::string()> libraryError;
};

using AudioBackendTable = std::vector<AudioBackendEntry>;

// The result of asking the table's probes.
struct BackendChoice {
    std::unique_ptr<AudioBackend> backend;  // null when no server answers
    std::size_t entry = 0;                  // the index of the chosen entry in the table
    std::string reason;                     // why an earlier entry was passed over; empty if none was
};

// Asks the entries in order and picks by their answers (see BackendProbe::Answer). A probe is
// only asked while the choice is still open.
BackendChoice chooseBackend(const AudioBackendTable& table);

// The entry TAVRIN_AUDIO_BACKEND names (its name or one of its aliases); null when none does.
const AudioBackendEntry* findBackend(const AudioBackendTable& table, std::string_view name);

// The entries' names, for a message: "a, b".
std::string backendNames(const AudioBackendTable& table);

// What every call says while no server answers: "no audio server (A or B) could be reached", and
// after a colon each entry's library error, "; " between them.
std::string noAudioServerMessage(const AudioBackendTable& table);

}  // namespace tavrin
