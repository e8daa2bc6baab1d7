#include "platform/pipewire/stream_target_guard.h"

#include <fcntl.h>
#include <pipewire/extensions/metadata.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/pipewire/backend_timeouts.h"
#include "platform/pipewire/pipewire_connection.h"
#include "util/guard_process.h"

namespace tavrin::pipewire {

namespace {

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        return name != nullptr ? std::string("killed by SIG") + name
                               : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}

std::string& guardExecutable() {
    static std::string path = "/proc/self/exe";
    return path;
}

}  // namespace

void setStreamTargetGuardExecutable(std::string path) {
    guardExecutable() = std::move(path);
}

StreamTargetGuard::~StreamTargetGuard() {
    if (socket_ >= 0) {
        ::close(socket_);  // the guard sees the end of the records and exits
    }
    // A guard with nothing left to clear exits at once; one that must clean up is not waited for.
    reapGuardProcess(child_, kTimeouts.guardExit);
}

Expected<void, std::string> StreamTargetGuard::start(const std::string& executable) {
    if (started_) {
        return {};  // once: a guard that has gone is reported, not replaced
    }
    started_ = true;
    // The guard keeps only its records socket and /dev/null: the host's pipes close when tavrin goes.
    auto guard = startGuardProcess(executable, kProcessName, kRecordsDescriptor, "the stream target guard");
    if (!guard) {
        return unexpected(guard.error());
    }
    socket_ = guard.value().socket;
    child_ = guard.value().pid;
    return {};
}

Expected<void, std::string> StreamTargetGuard::start() {
    return start(guardExecutable());
}

std::string StreamTargetGuard::collect() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    std::string how = "ended";
    if (child_ > 0) {
        int status = 0;
        if (::waitpid(child_, &status, 0) == child_) {
            how = describeStatus(status);
        }
        child_ = -1;
    }
    return how;
}

Expected<void, std::string> StreamTargetGuard::remember(std::uint32_t subject, const std::string& target) {
    if (!started_) {
        if (auto started = start(); !started) {
            return started;
        }
    }
    if (!send("S " + std::to_string(subject) + " " + target + "\n")) {
        return unexpected(std::string("the stream target guard has gone"));
    }
    return {};
}

void StreamTargetGuard::rememberPrevious(std::uint32_t subject, const std::string& key,
                                         const std::string& type, const std::string& value) {
    if (key.find_first_of(" \n") != std::string::npos || type.find_first_of(" \n") != std::string::npos ||
        value.find('\n') != std::string::npos) {
        return;  // not one the records can carry; a clean stop still puts it back
    }
    send("P " + std::to_string(subject) + " " + key + " " + (type.empty() ? "-" : type) + " " + value + "\n");
}

void StreamTargetGuard::forget(std::uint32_t subject) {
    send("C " + std::to_string(subject) + "\n");
}

bool StreamTargetGuard::send(const std::string& record) {
    if (socket_ < 0) {
        return false;
    }
    // Records are short and the guard drains them at once, so each goes whole. A guard that has gone
    // gives EPIPE here, never SIGPIPE.
    ssize_t sent = -1;
    do {
        sent = ::send(socket_, record.data(), record.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(record.size());
}

bool isStreamTargetGuardProcess(const char* argv0) {
    struct stat records {};
    return argv0 != nullptr && std::strcmp(argv0, StreamTargetGuard::kProcessName) == 0 &&
           ::fstat(StreamTargetGuard::kRecordsDescriptor, &records) == 0 && S_ISSOCK(records.st_mode);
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
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(StreamTargetGuard::kRecordsDescriptor, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::istringstream record(pending.substr(0, end));
            pending.erase(0, end + 1);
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
        }
    }
    if (!wanted.empty()) {
        ::alarm(static_cast<unsigned>(
            kTimeouts.guardLifetime.count()));  // never linger, whatever the server does
        clearTargets(wanted, previous);
    }
    ::_exit(0);
}

}  // namespace tavrin::pipewire
