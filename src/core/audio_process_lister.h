#pragma once

// Which applications are audio clients right now, and which of them are playing: every process
// the audio hardware knows as a client, mapped to the application that owns it, one entry per
// owner, playing entries first and then by name.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_hardware.h"
#include "core/audio_process_list.h"
#include "core/running_applications.h"

namespace tavrin {

// An audio client that no process on this machine could be told for (a sandboxed client whose
// connection does not say which process it is). It is listed under its application without a PID,
// never under the PID it states, which its sandbox numbers.
struct ClientWithoutProcess {
    bool isPlaying = false;
    std::optional<std::string> bundleId;         // the app ID its server found, else its own
    std::optional<std::string> applicationName;  // what it calls itself
};
using ClientsWithoutProcess = std::function<std::vector<ClientWithoutProcess>()>;

class AudioProcessLister {
  public:
    // The lister's own process is never listed; `ownPid` stands for it.
    AudioProcessLister(hal::AudioHardware& hardware, RunningApplications& applications, pid_t ownPid);
    AudioProcessLister(hal::AudioHardware& hardware, RunningApplications& applications);

    // A fresh enumeration, in display order. Never fails: when the client list cannot be read the
    // result is empty and the cause goes to the log.
    std::vector<AudioProcessInfo> list();

    // Where the clients without a process come from; none are listed without it. A client of an
    // installed application joins that application's entry (or makes one without PIDs), playing
    // or not; any other is listed while it plays, by its app ID.
    void setClientsWithoutProcess(ClientsWithoutProcess source) {
        clientsWithoutProcess_ = std::move(source);
    }

    // The bundle identifier of the application that owns the process, as list() names its entry;
    // none when no application owns it (list() then names it by its audio client).
    std::optional<std::string> owningBundleIdentifier(pid_t pid);

    // The parent chain examines the process and at most this many minus one of its ancestors.
    static constexpr int kMaxParentPasses = 8;

  private:
    struct OwnerKey {
        std::string bundleId;
        std::string name;
        friend bool operator==(const OwnerKey&, const OwnerKey&) = default;
    };
    struct OwnerKeyHash {
        std::size_t operator()(const OwnerKey& key) const;
    };

    std::vector<hal::AudioObjectID> processObjectIDs();
    std::optional<OwnerKey> resolveKey(pid_t pid, hal::AudioObjectID objectID, bool isPlaying);
    std::optional<OwnerKey> resolveKey(const ClientWithoutProcess& client);
    std::optional<RunningApplication> owningApplication(pid_t pid);
    std::optional<RunningApplication> regularApplication(pid_t pid);
    std::optional<std::string> bundleID(hal::AudioObjectID objectID);

    hal::AudioHardware& hardware_;
    RunningApplications& applications_;
    const pid_t ownPid_;

    ClientsWithoutProcess clientsWithoutProcess_;
    std::once_flag responsibleLookUp_;
    ResponsiblePIDFunction responsiblePIDFunction_;
};

// The application's bundle file name without its extension: its desktop entry
// "/usr/share/applications/vlc.desktop" gives "vlc"; none without a bundle URL. The result may be
// empty.
std::optional<std::string> bundleName(const RunningApplication& application);

// The last non-empty piece of a dot-separated identifier: "org.gnome.Music" gives "Music"; "" or
// "..." give none.
std::optional<std::string> lastComponent(const std::string& identifier);

}  // namespace tavrin
