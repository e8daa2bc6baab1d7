#include "platform/pipewire/stream_target_guard.h"

#include <fcntl.h>
#include <pipewire/extensions/metadata.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/pipewire/backend_timeouts.h"
#include "platform/pipewire/pipewire_connection.h"

namespace tavrin::pipewire {

StreamTargetGuard::~StreamTargetGuard() {
    if (pipe_ >= 0) {
        ::close(pipe_);  // the child sees the end of the records and exits
    }
    if (child_ > 0) {
        // A child with nothing left to clear exits at once; one that must clean up is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + kTimeouts.guardExit;
        while (::waitpid(child_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void StreamTargetGuard::remember(std::uint32_t subject, const std::string& target) {
    if (child_ < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        if (child == 0) {
            runStreamTargetGuard(ends[0]);
        }
        ::close(ends[0]);
        pipe_ = ends[1];
        child_ = child;
    }
    send("S " + std::to_string(subject) + " " + target + "\n");
}

void StreamTargetGuard::forget(std::uint32_t subject) {
    if (pipe_ >= 0) {
        send("C " + std::to_string(subject) + "\n");
    }
}

void StreamTargetGuard::send(const std::string& record) {
    // Records are far shorter than PIPE_BUF, so each write is whole; the child drains them at once.
    while (::write(pipe_, record.data(), record.size()) < 0 && errno == EINTR) {
    }
}

namespace {

struct Cleanup {
    // subject -> every form of our node's name it was given (serial, name): the last one set may
    // not have reached the server when we died.
    std::map<std::uint32_t, std::set<std::string>> wanted;
    std::map<std::uint32_t, std::string> current;  // subject -> its target.object now
    PipeWireConnection* connection = nullptr;
    pw_proxy* metadata = nullptr;
    spa_hook metadataHook{};
    spa_hook registryHook{};
    pw_registry* registry = nullptr;
};

// Ends the process when done: the objects it made are left to the process's end.
[[noreturn]] void clearTargets(const std::map<std::uint32_t, std::set<std::string>>& wanted) {
    PipeWireConnection connection;
    if (!connection.open("tavrin-guard", kTimeouts.guardConnect)) {
        ::_exit(0);
    }
    Cleanup cleanup;
    cleanup.wanted = wanted;
    cleanup.connection = &connection;
    LoopLock lock(connection.loop());
    cleanup.registry = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            auto* c = static_cast<Cleanup*>(data);
            const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
            if (c->metadata != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 ||
                name == nullptr || std::strcmp(name, "default") != 0) {
                return;
            }
            c->metadata = static_cast<pw_proxy*>(
                pw_registry_bind(c->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events m{};
                m.version = PW_VERSION_METADATA_EVENTS;
                m.property = [](void* d, uint32_t subject, const char* key, const char*, const char* value) {
                    auto* cc = static_cast<Cleanup*>(d);
                    if (key != nullptr && std::strcmp(key, "target.object") == 0) {
                        if (value != nullptr) {
                            cc->current[subject] = value;
                        } else {
                            cc->current.erase(subject);
                        }
                    }
                    return 0;
                };
                return m;
            }();
            if (c->metadata != nullptr) {
                pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(c->metadata), &c->metadataHook,
                                         &metadataEvents, c);
            }
        };
        return e;
    }();
    pw_registry_add_listener(cleanup.registry, &cleanup.registryHook, &registryEvents, &cleanup);
    connection.roundTrip(kTimeouts.guardRoundTrip);
    connection.roundTrip(kTimeouts.guardRoundTrip);
    if (cleanup.metadata != nullptr) {
        for (const auto& [subject, targets] : cleanup.wanted) {
            // Only a target that still points at our node is ours to clear.
            if (auto now = cleanup.current.find(subject);
                now != cleanup.current.end() && targets.count(now->second) != 0) {
                pw_metadata_set_property(reinterpret_cast<pw_metadata*>(cleanup.metadata), subject,
                                         "target.object", nullptr, nullptr);
            }
        }
        connection.roundTrip(kTimeouts.guardRoundTrip);
    }
    ::_exit(0);
}

}  // namespace

void runStreamTargetGuard(int records) {
    // Between here and the end of the records only async-signal-safe calls and our own parsing:
    // the parent may have had other threads at the fork. The child keeps none of the parent's
    // descriptors, so the host's pipes close when tavrin goes, and it outlives the signals that
    // stop tavrin to do its work.
    if (records != 3) {
        ::dup2(records, 3);
        ::close(records);
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    for (int fd = 4; fd < 1024; ++fd) {
        ::close(fd);
    }
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    std::map<std::uint32_t, std::set<std::string>> wanted;
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(3, buffer, sizeof(buffer));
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
            if (kind == 'S') {
                wanted[subject].insert(target);
            } else if (kind == 'C') {
                wanted.erase(subject);
            }
        }
    }
    if (!wanted.empty()) {
        ::alarm(static_cast<unsigned>(
            kTimeouts.guardLifetime.count()));  // never linger, whatever the server does
        ensureLibraryInitialised();
        clearTargets(wanted);
    }
    ::_exit(0);
}

}  // namespace tavrin::pipewire
