#include "platform/pipewire/stream_target_guard.h"

#include <pipewire/extensions/metadata.h>
#include <signal.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/pipewire/backend_timeouts.h"
#include "platform/pipewire/pipewire_connection.h"

namespace tavrin::pipewire {

namespace {

std::string& guardExecutable() {
    static std::string path = "/proc/self/exe";
    return path;
}

}  // namespace

void setStreamTargetGuardExecutable(std::string path) {
    guardExecutable() = std::move(path);
}

// A guard with nothing left to clear exits at once when we close; one that must clean up is not
// waited for.
StreamTargetGuard::StreamTargetGuard()
    : process_(kProcessName, "the stream target guard", kTimeouts.guardExit) {}

Expected<void, std::string> StreamTargetGuard::start(const std::string& executable) {
    // The guard keeps only its records socket and /dev/null: the host's pipes close when tavrin goes.
    return process_.start(executable);
}

Expected<void, std::string> StreamTargetGuard::start() {
    return start(guardExecutable());
}

Expected<void, std::string> StreamTargetGuard::remember(std::uint32_t subject, const std::string& target) {
    if (!process_.started()) {
        if (auto started = start(); !started) {
            return started;
        }
    }
    return process_.send("S " + std::to_string(subject) + " " + target);
}

Expected<void, std::string> StreamTargetGuard::rememberPrevious(std::uint32_t subject, const std::string& key,
                                                                const std::string& type,
                                                                const std::string& value) {
    if (key.find_first_of(" \n") != std::string::npos || type.find_first_of(" \n") != std::string::npos ||
        value.find('\n') != std::string::npos) {
        return {};  // not one the records can carry; a clean stop still puts it back
    }
    return process_.send("P " + std::to_string(subject) + " " + key + " " + (type.empty() ? "-" : type) +
                         " " + value);
}

Expected<void, std::string> StreamTargetGuard::forget(std::uint32_t subject) {
    return process_.send("C " + std::to_string(subject));
}

bool isStreamTargetGuardProcess(const char* argv0) {
    return GuardProcess::isGuard(argv0, StreamTargetGuard::kProcessName);
}

namespace {

// subject -> every form of our node's name it was given: the last one set may not have reached the
// server when we died.
using Targets = std::map<std::uint32_t, std::set<std::string>>;
// subject -> the target keys it held before we pointed it: key -> (type, value).
using Previous = std::map<std::uint32_t, std::map<std::string, std::pair<std::string, std::string>>>;

struct Cleanup {
    pw_registry* registry = nullptr;
    ProxyPtr metadata;
    ListenerHook registryHook;
    ListenerHook metadataHook;
    std::map<std::uint32_t, std::string> current;  // subject -> its target.object now
};

void onMetadataProperty(Cleanup& cleanup, std::uint32_t subject, const char* key, const char* value) {
    if (key == nullptr || std::strcmp(key, "target.object") != 0) {
        return;
    }
    if (value != nullptr) {
        cleanup.current[subject] = value;
    } else {
        cleanup.current.erase(subject);
    }
}

void onGlobal(Cleanup& cleanup, std::uint32_t id, const char* type, const spa_dict* props) {
    const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (cleanup.metadata || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || name == nullptr ||
        std::strcmp(name, "default") != 0) {
        return;
    }
    cleanup.metadata.reset(static_cast<pw_proxy*>(
        pw_registry_bind(cleanup.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (!cleanup.metadata) {
        return;
    }
    static const pw_metadata_events events = {
        .version = PW_VERSION_METADATA_EVENTS,
        .property =
            [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
                onMetadataProperty(*static_cast<Cleanup*>(data), subject, key, value);
                return 0;
            },
    };
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(cleanup.metadata.get()),
                             cleanup.metadataHook.get(), &events, &cleanup);
}

void clearTargets(const Targets& wanted, const Previous& previous) {
    PipeWireConnection connection;
    if (!connection.open("tavrin-guard", kTimeouts.guardConnect)) {
        return;  // no server: no metadata left to clear
    }
    LoopLock lock(connection.loop());
    Cleanup cleanup;
    ProxyPtr registry(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0)));
    if (!registry) {
        return;
    }
    cleanup.registry = reinterpret_cast<pw_registry*>(registry.get());
    static const pw_registry_events events = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                     const spa_dict* props) { onGlobal(*static_cast<Cleanup*>(data), id, type, props); },
    };
    pw_registry_add_listener(cleanup.registry, cleanup.registryHook.get(), &events, &cleanup);
    // The first round trip brings the globals, the second the metadata's properties.
    connection.roundTrip(kTimeouts.guardRoundTrip);
    connection.roundTrip(kTimeouts.guardRoundTrip);
    if (cleanup.metadata) {
        for (const auto& [subject, targets] : wanted) {
            // Only a target that still points at our node is ours to clear.
            if (auto now = cleanup.current.find(subject);
                now != cleanup.current.end() && targets.count(now->second) != 0) {
                auto* metadata = reinterpret_cast<pw_metadata*>(cleanup.metadata.get());
                pw_metadata_set_property(metadata, subject, "target.object", nullptr, nullptr);
                if (auto before = previous.find(subject); before != previous.end()) {
                    for (const auto& [key, target] : before->second) {
                        // Taken away first: the same value again is no change to the session manager.
                        pw_metadata_set_property(metadata, subject, key.c_str(), nullptr, nullptr);
                        pw_metadata_set_property(metadata, subject, key.c_str(),
                                                 target.first == "-" ? nullptr : target.first.c_str(),
                                                 target.second.c_str());
                    }
                }
            }
        }
        connection.roundTrip(kTimeouts.guardRoundTrip);
    }
    cleanup.metadataHook.remove();
    cleanup.registryHook.remove();
    cleanup.metadata.reset();
}

}  // namespace

void runStreamTargetGuard() {
    // It outlives the signals that stop tavrin, to do its work after them.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    Targets wanted;
    Previous previous;
    GuardProcess::readRecords([&](const std::string& line) {
        std::istringstream record(line);
        char kind = 0;
        std::uint32_t subject = 0;
        std::string target;
        record >> kind >> subject >> target;
        if (kind == 'S' && !target.empty()) {
            wanted[subject].insert(target);
        } else if (kind == 'P' && !target.empty()) {
            std::string type;
            std::string value;
            record >> type;
            record.get();  // the space before the value, which may hold spaces of its own
            std::getline(record, value);
            previous[subject][target] = {type, value};
        } else if (kind == 'C') {
            wanted.erase(subject);
            previous.erase(subject);
        }
    });
    if (!wanted.empty()) {
        GuardProcess::limitLifetime(kTimeouts.guardLifetime);
        clearTargets(wanted, previous);
    }
    ::_exit(0);
}

}  // namespace tavrin::pipewire
