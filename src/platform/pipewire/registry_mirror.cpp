/*
 * Answers which processes use audio, what each is called and which nodes are joined, by scanning
 * the mirror's maps afresh on every call. A node leads to its process through its client, so
 * pidOfNode() is the one place where that is decided, and the process questions go through it.
 * Clients with no PID are left out of audioProcesses() and are listed by clientsWithoutProcess()
 * instead. Nothing is cached or locked here: callers must keep the maps from changing during a
 * call.
 */
#include "platform/pipewire/registry_mirror.h"

#include <algorithm>

namespace tavrin::pipewire {

namespace {

// Client APIs whose clients are audio applications even before they open a stream: the Pulse
// API (browsers, Electron apps, most desktop programs keep such a connection while silent) and
// the ALSA plugin.
bool isAudioApi(const std::string& api) {
    return api == "pipewire-pulse" || api == "alsa";
}

}  // namespace

bool isAudioStream(const std::string& mediaClass) {
    return mediaClass == "Stream/Output/Audio" || mediaClass == "Stream/Input/Audio";
}

bool isPlaybackStream(const std::string& mediaClass) {
    return mediaClass == "Stream/Output/Audio";
}

bool isMicrophone(const std::string& mediaClass) {
    return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual";
}

bool RegistryMirror::remove(std::uint32_t id) {
    // Added up rather than joined with ||, which would stop at the first map that held the ID and
    // leave the others untouched.
    return nodes.erase(id) + clients.erase(id) + ports.erase(id) + links.erase(id) != 0;
}

std::optional<pid_t> RegistryMirror::pidOfNode(const MirrorNode& node) const {
    // A known client whose PID is empty answers none, even if the node states an ownPid; that is
    // used only when clientId is not in the map.
    if (auto client = clients.find(node.clientId); client != clients.end()) {
        return client->second.pid;
    }
    return node.ownPid;
}

bool RegistryMirror::isLinked(std::uint32_t outputNode, std::uint32_t inputNode) const {
    // Direction matters, and one link is enough: a stereo stream usually has one per channel
    // between the same two nodes.
    return std::any_of(links.begin(), links.end(), [&](const auto& link) {
        return link.second.outputNode == outputNode && link.second.inputNode == inputNode;
    });
}

std::string RegistryMirror::pidTextOfNode(std::uint32_t node) const {
    if (auto found = nodes.find(node); found != nodes.end()) {
        if (auto pid = pidOfNode(found->second)) {
            return std::to_string(*pid);
        }
    }
    return "unknown";
}

std::optional<std::uint32_t> RegistryMirror::nodeNamed(const std::string& name) const {
    // The map runs by ascending ID, so of two nodes with the same name the lower ID is answered.
    for (const auto& [id, node] : nodes) {
        if (node.name == name) {
            return id;
        }
    }
    return std::nullopt;
}

std::set<pid_t> RegistryMirror::audioProcesses(pid_t self) const {
    std::set<pid_t> pids;
    std::set<pid_t> sessionManagers;
    for (const auto& [id, client] : clients) {
        if (!client.pid || *client.pid <= 0) {
            continue;
        }
        if (client.sessionManager) {
            sessionManagers.insert(*client.pid);
        } else if (isAudioApi(client.api)) {
            pids.insert(*client.pid);
        }
    }
    for (const auto& [id, node] : nodes) {
        if (!isAudioStream(node.mediaClass)) {
            continue;
        }
        if (auto pid = pidOfNode(node); pid && *pid > 0) {
            pids.insert(*pid);
        }
    }
    pids.erase(self);
    // Removed last because the same process may also have been added through another connection or
    // a stream: with PID 900 on both a Pulse client and the session manager's, 900 goes in and is
    // taken out here, whatever the order of their IDs.
    for (pid_t manager : sessionManagers) {
        pids.erase(manager);
    }
    return pids;
}

MirrorProcess RegistryMirror::describe(pid_t pid) const {
    MirrorProcess process;
    process.pid = pid;
    std::optional<std::string> clientName;
    for (const auto& [id, node] : nodes) {
        // An empty optional never equals a PID, so nodes of unknown process are skipped too.
        if (!isAudioStream(node.mediaClass) || pidOfNode(node) != pid) {
            continue;
        }
        process.runningOutput = process.runningOutput || (isPlaybackStream(node.mediaClass) && node.running);
        // The name a stream announces for itself comes before its connection's.
        if (!process.applicationName) {
            process.applicationName = node.applicationName;
        }
        if (auto client = clients.find(node.clientId); client != clients.end()) {
            if (!process.bundleId) {
                process.bundleId = client->second.bundleId;
            }
            // Kept apart from the stream names until the end: if the first stream has no name and
            // its client is "A", a second stream named "B" still wins.
            if (!clientName) {
                clientName = client->second.applicationName;
            }
        }
    }
    // A silent client has no stream yet: its connection tells who it is.
    for (const auto& [id, client] : clients) {
        if (client.pid != pid || !isAudioApi(client.api)) {
            continue;
        }
        if (!process.bundleId) {
            process.bundleId = client.bundleId;
        }
        if (!clientName) {
            clientName = client.applicationName;
        }
    }
    if (!process.applicationName) {
        process.applicationName = std::move(clientName);
    }
    return process;
}

std::vector<MirrorProcess> RegistryMirror::clientsWithoutProcess() const {
    std::vector<MirrorProcess> found;
    for (const auto& [id, client] : clients) {
        if (client.pid || client.sessionManager) {
            continue;
        }
        MirrorProcess process;
        bool audio = isAudioApi(client.api);
        for (const auto& [nodeId, node] : nodes) {
            // Matched by client ID, since there is no PID to compare. One audio stream makes the
            // client count as audio whatever its API.
            if (node.clientId != id || !isAudioStream(node.mediaClass)) {
                continue;
            }
            audio = true;
            process.runningOutput =
                process.runningOutput || (isPlaybackStream(node.mediaClass) && node.running);
            if (!process.applicationName) {
                process.applicationName = node.applicationName;
            }
        }
        if (!audio) {
            continue;
        }
        process.bundleId = client.bundleId;
        if (!process.applicationName) {
            process.applicationName = client.applicationName;
        }
        found.push_back(std::move(process));
    }
    return found;
}

}  // namespace tavrin::pipewire
