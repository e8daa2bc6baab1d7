#include "platform/processes/client_process_finder.h"

#include <algorithm>
#include <set>

#include "platform/apps/linux_running_applications.h"

namespace tavrin::processes {

std::optional<pid_t> ClientProcessFinder::hostProcess(const ClientClaim& claim) {
    if (!claim.statedPid || *claim.statedPid <= 0) {
        return std::nullopt;
    }
    const pid_t pid = *claim.statedPid;
    const auto namespaces = table_.namespacePids(pid);
    // In a namespace below ours the number names another process here.
    if (!namespaces || namespaces->size() != 1) {
        return std::nullopt;
    }
    if (claim.binary && table_.executableName(pid) != claim.binary) {
        return std::nullopt;
    }
    if (!sandboxAgrees(pid, claim)) {
        return std::nullopt;
    }
    return pid;
}

bool ClientProcessFinder::sandboxAgrees(pid_t pid, const ClientClaim& claim) {
    if (!claim.sandboxAppId && !claim.sandboxInstance && !claim.serverNamesSandboxes) {
        return true;
    }
    const auto info = table_.flatpakInfo(pid);
    const auto appId = info ? apps::flatpakApplicationId(*info) : std::nullopt;
    if (claim.sandboxAppId || claim.serverNamesSandboxes) {
        if (appId != claim.sandboxAppId) {
            return false;
        }
    }
    if (claim.sandboxInstance && (!info || apps::flatpakInstanceId(*info) != claim.sandboxInstance)) {
        return false;
    }
    return true;
}

std::optional<pid_t> ClientProcessFinder::statedAncestor(pid_t pid, pid_t stated) {
    constexpr int kMaxGenerations = 7;
    const auto space = table_.pidNamespace(pid);
    if (!space) {
        return std::nullopt;
    }
    for (int generation = 0; generation < kMaxGenerations; ++generation) {
        const auto parent = table_.parentPid(pid);
        if (!parent || *parent <= 1) {
            return std::nullopt;
        }
        const auto namespaces = table_.namespacePids(*parent);
        if (!namespaces || table_.pidNamespace(*parent) != space) {
            return std::nullopt;  // the sandbox's edge
        }
        if (namespaces->back() == stated) {
            return parent;
        }
        pid = *parent;
    }
    return std::nullopt;
}

std::optional<pid_t> ClientProcessFinder::nativeClient(const ClientClaim& claim) {
    if (!claim.credentialPid || *claim.credentialPid <= 0) {
        return hostProcess(claim);
    }
    const pid_t connected = *claim.credentialPid;
    const auto namespaces = table_.namespacePids(connected);
    if (!namespaces) {
        return std::nullopt;  // gone, or in a namespace we do not see
    }
    if (!claim.statedPid || namespaces->back() == *claim.statedPid) {
        return connected;
    }
    // It speaks for another process (a launcher that connected and handed on): that one, where
    // it is in the same namespace, else the process that connected.
    const pid_t stated = *claim.statedPid;
    if (namespaces->size() == 1) {
        const auto statedNamespaces = table_.namespacePids(stated);
        return statedNamespaces && statedNamespaces->size() == 1 ? stated : connected;
    }
    const auto space = table_.pidNamespace(connected);
    if (!space) {
        return connected;
    }
    for (const pid_t pid : table_.processes()) {
        const auto other = table_.namespacePids(pid);
        if (other && other->back() == stated && table_.pidNamespace(pid) == space) {
            return pid;
        }
    }
    return connected;
}

std::map<std::uint32_t, pid_t> ClientProcessFinder::pulseClients(
    const PulseEndpoint& server, const std::vector<PulseClientClaim>& clients,
    std::map<std::uint32_t, std::string>* sandboxApps) {
    std::map<std::uint32_t, pid_t> found;
    std::vector<const PulseClientClaim*> open;
    for (const auto& client : clients) {
        if (client.found) {
            found[client.id] = *client.found;
        } else if (client.claim.statedPid && *client.claim.statedPid > 0) {
            open.push_back(&client);
        }
    }
    if (open.empty()) {
        return found;
    }
    std::sort(open.begin(), open.end(), [](const auto* a, const auto* b) { return a->id < b->id; });

    const auto sockets = table_.unixSockets();
    std::set<std::string> paths(server.paths.begin(), server.paths.end());
    // The server's own sockets, when its process is known: they tell its connections from those of
    // another server that listens at the same path in another mount namespace.
    std::optional<std::set<std::uint64_t>> serverSockets;
    if (sockets && server.serverPid) {
        if (const auto held = table_.socketInodes(*server.serverPid)) {
            serverSockets.emplace(held->begin(), held->end());
            for (const auto& socket : *sockets) {
                if (socket.listening && !socket.path.empty() && serverSockets->contains(socket.inode)) {
                    paths.insert(socket.path);
                }
            }
        }
    }
    if (!sockets || paths.empty()) {
        // Nothing tells the connections apart (no socket diagnostics, or a server on TCP): a
        // client is the process it states only where no namespace hides that number.
        for (const auto* client : open) {
            if (const auto pid = hostProcess(client->claim)) {
                found[client->id] = *pid;
            }
        }
        return found;
    }

    std::set<std::uint64_t> peers;
    for (const auto& socket : *sockets) {
        if (!socket.listening && socket.peer != 0 && paths.contains(socket.path)) {
            peers.insert(socket.peer);
        }
    }
    // Each process holding client ends, and how many.
    std::map<pid_t, int> room;
    std::set<std::uint64_t> held;
    for (const pid_t pid : table_.processes()) {
        const auto inodes = table_.socketInodes(pid);
        if (!inodes) {
            continue;
        }
        for (const std::uint64_t inode : *inodes) {
            if (peers.contains(inode)) {
                ++room[pid];
                held.insert(inode);
            }
        }
    }
    if (held.size() != peers.size()) {
        return found;  // some client is a process we cannot see: it might be any of them
    }

    // A process in a network namespace of its own (a Flatpak app without network access) connects
    // there: both ends of its connection are in that namespace, none in our table. Its namespace
    // still lists the server's ends, with the path the server listens on, which tells how many of
    // the server's clients are in there, though not which of its processes holds each. Such a
    // process may be a client when its namespace has a connection free.
    const auto ownNetwork = table_.ownNetworkNamespace();
    std::map<std::string, int> isolatedRoom;  // by network namespace
    const auto isolatedNamespace = [&](pid_t pid) -> std::optional<std::string> {
        auto space = ownNetwork ? table_.networkNamespace(pid) : std::nullopt;
        if (!space || space == ownNetwork) {
            return std::nullopt;
        }
        if (!isolatedRoom.contains(*space)) {
            int connections = 0;
            for (const auto& socket : table_.namespaceUnixSockets(pid).value_or(std::vector<UnixSocket>{})) {
                if (!socket.listening && paths.contains(socket.path) &&
                    (!serverSockets || serverSockets->contains(socket.inode))) {
                    ++connections;
                }
            }
            isolatedRoom[*space] = connections;
        }
        return space;
    };
    std::set<pid_t> statedPids;
    for (const auto* client : open) {
        statedPids.insert(*client->claim.statedPid);
    }
    std::map<pid_t, std::string> isolated;  // processes that may be clients there, and where
    for (const pid_t pid : table_.processes()) {
        if (room.contains(pid)) {
            continue;
        }
        const auto namespaces = table_.namespacePids(pid);
        if (namespaces && statedPids.contains(namespaces->back())) {
            if (auto space = isolatedNamespace(pid)) {
                isolated.emplace(pid, std::move(*space));
            }
        }
    }

    for (const auto& [id, pid] : found) {
        if (auto entry = room.find(pid); entry != room.end()) {
            --entry->second;
        } else if (const auto space = isolatedNamespace(pid)) {
            --isolatedRoom[*space];
        }
    }
    for (const auto* client : open) {
        const ClientClaim& claim = client->claim;
        const auto runsTheBinary = [&](pid_t pid) {
            const auto executable = claim.binary ? table_.executableName(pid) : std::nullopt;
            return !executable || executable == claim.binary;
        };
        const auto fitsTheClaim = [&](pid_t pid) {
            const auto namespaces = table_.namespacePids(pid);
            return namespaces && namespaces->back() == *claim.statedPid && sandboxAgrees(pid, claim) &&
                   runsTheBinary(pid);
        };
        std::vector<pid_t> fits;
        for (const auto& [pid, free] : room) {
            if (free > 0 && fitsTheClaim(pid)) {
                fits.push_back(pid);
            }
        }
        for (const auto& [pid, space] : isolated) {
            if (isolatedRoom[space] > 0 && fitsTheClaim(pid)) {
                fits.push_back(pid);
            }
        }
        if (fits.empty()) {
            // Perhaps it speaks for another process: the holder whose ancestor it names.
            std::vector<std::pair<pid_t, pid_t>> speakers;  // holder, the process it names
            for (const auto& [pid, free] : room) {
                if (free > 0 && sandboxAgrees(pid, claim) && runsTheBinary(pid)) {
                    if (const auto ancestor = statedAncestor(pid, *claim.statedPid)) {
                        speakers.emplace_back(pid, *ancestor);
                    }
                }
            }
            if (speakers.size() == 1) {
                found[client->id] = speakers.front().second;
                --room[speakers.front().first];
            }
        } else if (fits.size() == 1) {
            found[client->id] = fits.front();
            if (const auto space = isolated.find(fits.front()); space != isolated.end()) {
                --isolatedRoom[space->second];
            } else {
                --room[fits.front()];
            }
        } else if (fits.size() > 1 && sandboxApps != nullptr) {
            std::optional<std::string> shared;
            for (const pid_t pid : fits) {
                const auto info = table_.flatpakInfo(pid);
                const auto appId = info ? apps::flatpakApplicationId(*info) : std::nullopt;
                if (!appId || (shared && shared != appId)) {
                    shared.reset();
                    break;
                }
                shared = appId;
            }
            if (shared) {
                (*sandboxApps)[client->id] = *shared;
            }
        }
    }
    return found;
}

}  // namespace tavrin::processes
