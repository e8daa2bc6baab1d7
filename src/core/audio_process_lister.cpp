/*
 * Builds the display list of audio clients by grouping them under the application that owns them.
 * list() reads the process objects, then each one's PID and output state, and has resolveKey turn
 * them into a key of bundle ID and name; equal keys merge into one entry. Clients without a
 * process pass through a second resolveKey into the same groups before the sort. A read that fails
 * drops or downgrades that one item instead of ending the listing. The owner search behind the
 * process path also serves owningBundleIdentifier and keeps the responsible-PID function after its
 * first look-up.
 */
#include "core/audio_process_lister.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "core/audio_object_utils.h"
#include "core/failure_reason.h"
#include "output/tavrin_logger.h"
#include "util/localized_compare.h"

namespace tavrin {

namespace {

// The last resort for a name. As the name is part of the grouping key, two processes named this
// way stay separate entries even when their bundle IDs match.
std::string pidName(pid_t pid) {
    return "PID " + std::to_string(pid);
}

}  // namespace

AudioProcessLister::AudioProcessLister(hal::AudioHardware& hardware, RunningApplications& applications,
                                       pid_t ownPid)
    : hardware_(hardware), applications_(applications), ownPid_(ownPid) {}

AudioProcessLister::AudioProcessLister(hal::AudioHardware& hardware, RunningApplications& applications)
    : AudioProcessLister(hardware, applications, ::getpid()) {}

// Must cover the same fields that operator== compares, since equal keys need equal hashes. The
// shifts and the addition make the two fields count differently; a plain XOR would give 0 whenever
// bundle ID and name are the same text.
std::size_t AudioProcessLister::OwnerKeyHash::operator()(const OwnerKey& key) const {
    const std::size_t first = std::hash<std::string>{}(key.bundleId);
    const std::size_t second = std::hash<std::string>{}(key.name);
    return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

std::vector<hal::AudioObjectID> AudioProcessLister::processObjectIDs() {
    const auto address = globalAddress(hal::kAudioHardwarePropertyProcessObjectList);
    std::uint32_t size = 0;
    hal::OSStatus status =
        hardware_.AudioObjectGetPropertyDataSize(hal::kAudioObjectSystemObject, address, 0, nullptr, &size);
    // A size of 0 with a good status ends here too, so the read below is not made with an empty
    // buffer.
    if (status != hal::kAudioHardwareNoError || size == 0) {
        logger()->debug("Could not size the process object list", statusContext(status));
        return {};
    }
    std::vector<hal::AudioObjectID> ids(size / sizeof(hal::AudioObjectID), hal::kAudioObjectUnknown);
    // Computed from the element count rather than taken from `size`: the division above drops a
    // partial last element, and the capacity offered must not exceed what the vector holds.
    std::uint32_t bufferSize = static_cast<std::uint32_t>(ids.size() * sizeof(hal::AudioObjectID));
    status = hardware_.AudioObjectGetPropertyData(hal::kAudioObjectSystemObject, address, 0, nullptr,
                                                  &bufferSize, ids.data());
    if (status != hal::kAudioHardwareNoError) {
        logger()->debug("Could not read the process object list", statusContext(status));
        return {};
    }
    // Entries the read left untouched are still 0 and drop out with the unknown objects.
    std::erase(ids, hal::kAudioObjectUnknown);
    return ids;
}

std::vector<AudioProcessInfo> AudioProcessLister::list() {
    struct Group {
        std::vector<std::int32_t> pids;
        bool isPlaying = false;
    };
    std::unordered_map<OwnerKey, Group, OwnerKeyHash> groups;

    for (const hal::AudioObjectID objectID : processObjectIDs()) {
        pid_t pid = 0;
        std::uint32_t size = sizeof(pid);
        // A process may end between the enumeration and this read; its entry is then skipped and
        // the others go on.
        if (hardware_.AudioObjectGetPropertyData(objectID, globalAddress(hal::kAudioProcessPropertyPID), 0,
                                                 nullptr, &size, &pid) != hal::kAudioHardwareNoError ||
            pid <= 0 || pid == ownPid_) {
            continue;
        }
        std::uint32_t running = 0;
        // The previous read may have changed `size`, so it is set again for this value's type.
        size = sizeof(running);
        // A failed read counts as silent. That still lists a process with an owning application,
        // but drops one without.
        const bool isPlaying = hardware_.AudioObjectGetPropertyData(
                                   objectID, globalAddress(hal::kAudioProcessPropertyIsRunningOutput), 0,
                                   nullptr, &size, &running) == hal::kAudioHardwareNoError &&
                               running == 1;
        auto key = resolveKey(pid, objectID, isPlaying);
        if (!key) {
            continue;
        }
        // The first process of an owner creates the group, later ones join it, and one playing
        // process makes the whole entry playing. A silent PID 300 and a playing PID 120 of one
        // owner give a single playing entry with PIDs 120 and 300.
        Group& group = groups[std::move(*key)];
        group.pids.push_back(pid);
        group.isPlaying = group.isPlaying || isPlaying;
    }

    // Calling an empty std::function throws, so the source is checked first.
    if (clientsWithoutProcess_) {
        for (const ClientWithoutProcess& client : clientsWithoutProcess_()) {
            if (auto key = resolveKey(client)) {
                // No PID is added here. To join the group of an application's processes, the key
                // must match in both bundle ID and name.
                Group& group = groups[std::move(*key)];
                group.isPlaying = group.isPlaying || client.isPlaying;
            }
        }
    }

    std::vector<AudioProcessInfo> sources;
    sources.reserve(groups.size());
    // Map keys are const, so name and bundle ID are copied, while the PIDs are moved out of groups
    // that are not read again.
    for (auto& [key, group] : groups) {
        std::sort(group.pids.begin(), group.pids.end());
        sources.push_back({std::move(group.pids), key.name, key.bundleId, group.isPlaying});
    }
    // The map yields its groups in no particular order; this sort sets the one shown. Playing
    // "vlc", silent "Anki" and playing "Firefox" become Firefox, vlc, Anki.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const AudioProcessInfo& a, const AudioProcessInfo& b) {
                         if (a.isPlaying != b.isPlaying) {
                             return a.isPlaying;
                         }
                         return localizedCaseInsensitiveCompare(a.name, b.name) == std::weak_ordering::less;
                     });
    return sources;
}

// An owning application supplies the key whether or not the process plays. Only without one does
// `isPlaying` decide, and the key then comes from the audio object and the process itself.
std::optional<AudioProcessLister::OwnerKey> AudioProcessLister::resolveKey(pid_t pid,
                                                                           hal::AudioObjectID objectID,
                                                                           bool isPlaying) {
    if (auto owner = owningApplication(pid)) {
        OwnerKey key;
        key.bundleId = owner->bundleIdentifier.value_or("");
        if (owner->localizedName) {
            key.name = *owner->localizedName;
        } else if (auto name = bundleName(*owner)) {
            key.name = std::move(*name);
        } else {
            key.name = pidName(pid);
        }
        return key;
    }
    // Without an owner only a process that makes sound is worth showing.
    if (!isPlaying) {
        return std::nullopt;
    }
    OwnerKey key;
    key.bundleId = bundleID(objectID).value_or("");
    // This can still find an application that the owner search passed over because its activation
    // policy is not regular. Only its name is used; the bundle ID stays the audio object's.
    auto own = applications_.runningApplication(pid);
    if (own && own->localizedName) {
        key.name = *own->localizedName;
    } else if (auto component = lastComponent(key.bundleId)) {
        key.name = std::move(*component);
    } else {
        key.name = pidName(pid);
    }
    return key;
}

std::optional<AudioProcessLister::OwnerKey> AudioProcessLister::resolveKey(
    const ClientWithoutProcess& client) {
    if (client.bundleId) {
        auto application = applications_.applicationWithBundleIdentifier(*client.bundleId);
        if (application && application->activationPolicy == ActivationPolicy::regular) {
            OwnerKey key;
            // The application's own identifier comes first because the PID overload uses it as
            // well, which lets this client and the application's processes share an entry.
            key.bundleId = application->bundleIdentifier.value_or(*client.bundleId);
            if (application->localizedName) {
                key.name = *application->localizedName;
            } else if (auto name = bundleName(*application)) {
                key.name = std::move(*name);
            } else {
                // An identifier made of dots alone has no last component and is then shown whole.
                key.name = lastComponent(key.bundleId).value_or(key.bundleId);
            }
            return key;
        }
    }
    // Reached without a bundle ID, without a matching application, or when that application is not
    // a regular one.
    if (!client.isPlaying) {
        return std::nullopt;
    }
    // Named as a sandboxed application's processes are when it exported no entry.
    OwnerKey key;
    key.bundleId = client.bundleId.value_or("");
    if (auto component = lastComponent(key.bundleId)) {
        key.name = std::move(*component);
    } else if (client.applicationName && !client.applicationName->empty()) {
        key.name = *client.applicationName;
    } else {
        // Playing clients that give neither an ID nor a name all get this same key and so share
        // one entry.
        key.name = "Unknown application";
    }
    return key;
}

std::optional<std::string> AudioProcessLister::owningBundleIdentifier(pid_t pid) {
    auto owner = owningApplication(pid);
    if (!owner || !owner->bundleIdentifier || owner->bundleIdentifier->empty()) {
        return std::nullopt;
    }
    return owner->bundleIdentifier;
}

// Narrows the look-up to regular applications, so that the owner search moves on past helpers and
// background processes instead of stopping at them.
std::optional<RunningApplication> AudioProcessLister::regularApplication(pid_t pid) {
    auto application = applications_.runningApplication(pid);
    if (application && application->activationPolicy == ActivationPolicy::regular) {
        return application;
    }
    return std::nullopt;
}

std::optional<RunningApplication> AudioProcessLister::owningApplication(pid_t pid) {
    // Runs once per lister, even with concurrent callers. An empty result is kept as well, so the
    // fallback is logged a single time.
    std::call_once(responsibleLookUp_, [this] {
        responsiblePIDFunction_ = applications_.lookUpResponsiblePIDFunction();
        if (!responsiblePIDFunction_) {
            logger()->debug(
                "responsibility_get_pid_responsible_for_pid unavailable, falling back to the parent chain");
        }
    });
    if (responsiblePIDFunction_) {
        const pid_t responsible = responsiblePIDFunction_(pid);
        // A process responsible for itself needs no separate check, as the parent chain below
        // begins with that process.
        if (responsible > 0 && responsible != pid) {
            if (auto application = regularApplication(responsible)) {
                return application;
            }
        }
    }
    pid_t current = pid;
    // The pass limit ends the walk even if the parent links are very long or form a loop. For PID
    // 900 with parent 700, whose parent is 1, the walk examines 900 and 700 and then gives up.
    for (int pass = 0; pass < kMaxParentPasses; ++pass) {
        if (auto application = regularApplication(current)) {
            return application;
        }
        const auto parent = applications_.parentProcessID(current);
        if (!parent || *parent < 2) {
            return std::nullopt;
        }
        current = *parent;
    }
    return std::nullopt;
}

std::optional<std::string> AudioProcessLister::bundleID(hal::AudioObjectID objectID) {
    hal::AudioString value;
    std::uint32_t size = sizeof(value);
    if (hardware_.AudioObjectGetPropertyData(objectID, globalAddress(hal::kAudioProcessPropertyBundleID), 0,
                                             nullptr, &size, &value) != hal::kAudioHardwareNoError ||
        value.isNull()) {
        return std::nullopt;
    }
    return value.str();
}

std::optional<std::string> bundleName(const RunningApplication& application) {
    if (!application.bundleURL) {
        return std::nullopt;
    }
    std::string_view path = *application.bundleURL;
    // Trailing slashes would leave an empty last component. The size check keeps a bare "/" from
    // being stripped to nothing.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
        path.remove_prefix(slash + 1);
    }
    // Only the last extension goes: "org.gnome.Music.desktop" gives "org.gnome.Music". A name
    // whose only dot is the leading one, such as ".hidden", is kept whole.
    if (const auto dot = path.rfind('.'); dot != std::string_view::npos && dot > 0) {
        path = path.substr(0, dot);
    }
    return std::string(path);
}

std::optional<std::string> lastComponent(const std::string& identifier) {
    std::string_view text = identifier;
    // With trailing dots gone, the text after the last remaining dot cannot be empty:
    // "org.example." gives "example". Text without a dot is returned as it is.
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const auto dot = text.rfind('.');
    return std::string(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

}  // namespace tavrin
