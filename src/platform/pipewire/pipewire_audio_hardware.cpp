/*
 * Carries a Core Audio style interface of objects, properties and I/O procedures over to PipeWire.
 * A capture is built in steps: process objects are read from the graph, a tap is made from them,
 * an aggregate device opens a capture node, setting the device's tap list links the chosen streams
 * to that node, and a started procedure receives the sound. Taps, devices and procedures live in
 * maps guarded by one mutex, which the API calls take and the private helpers expect to be held
 * already. The connection to the audio server is made when a call first needs it, and failures
 * come back as status codes.
 */
#include "platform/pipewire/pipewire_audio_hardware.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "output/tavrin_logger.h"
#include "platform/pipewire/backend_timeouts.h"
#include "platform/pipewire/pipewire_capture_stream.h"
#include "platform/pipewire/pipewire_graph.h"
#include "util/random_uuid.h"

namespace tavrin::pipewire {

using namespace hal;

namespace {

// The size pointer works both ways: on entry it holds the room in the caller's buffer, on success
// the bytes written. A 4-byte value read into an 8-byte buffer leaves 4 there; with room for 2,
// nothing is written and the size stays 2.
template <typename Value>
OSStatus writeValue(const Value& value, std::uint32_t* ioDataSize, void* outData) {
    if (ioDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (*ioDataSize < sizeof(Value)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // Copying bytes asks no particular alignment of the caller's buffer.
    std::memcpy(outData, &value, sizeof(Value));
    *ioDataSize = sizeof(Value);
    return kAudioHardwareNoError;
}

// String properties hand over an AudioString: the caller's 8 bytes hold a constructed one.
OSStatus writeString(std::optional<std::string> text, std::uint32_t* ioDataSize, void* outData) {
    // The assignment below runs on an object that already exists, so raw uninitialised memory must
    // not be passed in. A missing text is not an error: the caller gets a default-constructed
    // AudioString and a success status.
    if (ioDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (*ioDataSize < sizeof(AudioString)) {
        return kAudioHardwareBadPropertySizeError;
    }
    *static_cast<AudioString*>(outData) = text ? AudioString(*text) : AudioString();
    *ioDataSize = sizeof(AudioString);
    return kAudioHardwareNoError;
}

}  // namespace

PipeWireAudioHardware::PipeWireAudioHardware() = default;

PipeWireAudioHardware::~PipeWireAudioHardware() {
    // The order matters. detachTap needs both the graph and the stream's node ID, so each device
    // is detached before its stream goes, and the graph goes last.
    std::lock_guard lock(mutex_);
    procs_.clear();
    for (auto& [id, device] : devices_) {
        detachTap(device);
        device.stream.reset();
    }
    devices_.clear();
    taps_.clear();
    graph_.reset();
}

// Returns the connected graph, connecting first if need be, or null when there is no connection to
// use. The caller must hold mutex_ and use the pointer only while holding it, since a later call
// may replace the graph.
PipeWireGraph* PipeWireAudioHardware::graph() {
    if (graph_ && graph_->isConnected()) {
        return graph_.get();
    }
    // A capture that lost the server ends with its device; the graph it was linked through is not
    // replaced under it.
    if (graph_ && !devices_.empty()) {
        // This lasts until the last device is destroyed; the next call after that may connect
        // anew.
        return nullptr;
    }
    // After a failed attempt, calls fail at once for a while instead of each waiting again; a
    // long-running command (the watch) connects again once the server is back.
    const auto now = std::chrono::steady_clock::now();
    // With the 1000 ms limit, a call 400 ms after a failure returns null at once, while one at
    // 1000 ms tries again.
    if (connectFailedAt_ && now - *connectFailedAt_ < kTimeouts.reconnect) {
        return nullptr;
    }
    // Process objects draw their IDs from the same allocateId() as taps and devices, which lets
    // one object ID be looked up in the taps, then the devices, then the graph. The callback holds
    // this object's address, so the graph must not outlive it.
    auto graph = std::make_unique<PipeWireGraph>([this] { return allocateId(); });
    if (auto opened = graph->open(kTimeouts.server); !opened) {
        // Only the first failure in a row is logged: the time stays set until an attempt succeeds.
        if (!connectFailedAt_) {
            logger()->error("Failed to connect to the audio server", {{"error", opened.error()}});
        }
        // The clock is read afresh because open() may itself have waited up to 2000 ms. Counted
        // from the earlier reading, the 1000 ms pause could be over before it began.
        connectFailedAt_ = std::chrono::steady_clock::now();
        return nullptr;
    }
    // Logged only when a connection existed before and an attempt has failed since. A first
    // connection that follows failed attempts is not a return, so it stays silent.
    if (connectFailedAt_ && everConnected_) {
        logger()->info("Connected to the audio server again");
    }
    connectFailedAt_.reset();
    everConnected_ = true;
    // Stored only once it is open, so a failed attempt never leaves a half-opened graph in the
    // member.
    graph_ = std::move(graph);
    return graph_.get();
}

AudioStreamBasicDescription PipeWireAudioHardware::floatFormat(std::uint32_t channels) const {
    // A graph that has lost its connection still supplies the rate; 48000 stands in only when
    // there is no graph at all.
    const double rate = graph_ ? static_cast<double>(graph_->graphRate()) : 48000.0;
    return float32Format(rate, channels);
}

// Mono counts as 1 channel and the rest as 2. A device without a tap also reports 2, the count its
// stream is opened with.
std::uint32_t PipeWireAudioHardware::channelsOf(const Device& device) const {
    if (device.tap) {
        if (auto tap = taps_.find(*device.tap); tap != taps_.end()) {
            return tap->second.description.isMono() ? 1 : 2;
        }
    }
    return 2;
}

OSStatus PipeWireAudioHardware::AudioObjectGetPropertyData(AudioObjectID object,
                                                           const AudioObjectPropertyAddress& address,
                                                           std::uint32_t qualifierDataSize,
                                                           const void* qualifierData,
                                                           std::uint32_t* ioDataSize, void* outData) {
    // The object ID decides who answers: the system object, a tap, a device, and whatever is left
    // is taken for a process. Tap and device properties are answered without calling graph(), so
    // they stay readable after the connection is lost.
    std::lock_guard lock(mutex_);
    if (object == kAudioObjectSystemObject) {
        return getSystemProperty(address, qualifierDataSize, qualifierData, ioDataSize, outData);
    }
    if (auto tap = taps_.find(object); tap != taps_.end()) {
        switch (address.mSelector) {
            case kAudioTapPropertyFormat:
                return writeValue(floatFormat(tap->second.description.isMono() ? 1 : 2), ioDataSize, outData);
            case kAudioTapPropertyUID:
                return writeString(tap->second.uid, ioDataSize, outData);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (auto device = devices_.find(object); device != devices_.end()) {
        switch (address.mSelector) {
            case kAudioDevicePropertyDeviceIsAlive: {
                PipeWireCaptureStream& stream = *device->second.stream;
                if (!graph_ || !graph_->isConnected()) {
                    // Without the graph's connection no stream is linked any more: the capture
                    // ends, but only once the audio it holds has been handed on.
                    stream.endCapture(
                        "the connection to the audio server that links the applications was lost");
                }
                return writeValue<std::uint32_t>(stream.isAlive() ? 1 : 0, ioDataSize, outData);
            }
            case kAudioDevicePropertyBufferFrameSize:
                return writeValue<std::uint32_t>(device->second.stream->bufferFrames(), ioDataSize, outData);
            case kAudioDevicePropertyStreamFormat:
                // The device only captures, so it has no output format to report. The other scopes
                // are not told apart.
                if (address.mScope == kAudioObjectPropertyScopeOutput) {
                    return kAudioHardwareUnknownPropertyError;
                }
                return writeValue(floatFormat(channelsOf(device->second)), ioDataSize, outData);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    return getProcessProperty(object, address, ioDataSize, outData);
}

OSStatus PipeWireAudioHardware::getSystemProperty(const AudioObjectPropertyAddress& address,
                                                  std::uint32_t qualifierDataSize, const void* qualifierData,
                                                  std::uint32_t* ioDataSize, void* outData) {
    switch (address.mSelector) {
        case kAudioHardwarePropertyProcessObjectList: {
            PipeWireGraph* mirror = graph();
            if (mirror == nullptr) {
                return kAudioHardwareNotRunningError;
            }
            if (ioDataSize == nullptr || outData == nullptr) {
                return kAudioHardwareIllegalOperationError;
            }
            const std::vector<AudioObjectID> objects = mirror->processObjects();
            // A list that grew since its size was asked is cut to the caller's buffer.
            const std::size_t count =
                std::min<std::size_t>(objects.size(), *ioDataSize / sizeof(AudioObjectID));
            // Only whole IDs are copied. With 4-byte IDs, five objects and a 14-byte buffer, three
            // are copied and the size becomes 12.
            std::memcpy(outData, objects.data(), count * sizeof(AudioObjectID));
            *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyTranslatePIDToProcessObject: {
            // The PID travels in the qualifier and must have exactly the size of a pid_t. This is
            // checked before graph(), so a malformed question never waits for the server.
            if (qualifierData == nullptr || qualifierDataSize != sizeof(pid_t)) {
                return kAudioHardwareBadPropertySizeError;
            }
            PipeWireGraph* mirror = graph();
            if (mirror == nullptr) {
                return kAudioHardwareNotRunningError;
            }
            pid_t pid = 0;
            std::memcpy(&pid, qualifierData, sizeof(pid));
            const std::optional<AudioObjectID> object = mirror->processObjectForPid(pid);
            // An unknown PID is reported as an error rather than as a zero object, so callers must
            // check the status before using the result.
            if (!object) {
                return kAudioHardwareBadObjectError;
            }
            return writeValue<AudioObjectID>(*object, ioDataSize, outData);
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioHardware::getProcessProperty(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   std::uint32_t* ioDataSize, void* outData) {
    // An ID that is neither tap nor device ends up here, so a destroyed tap's ID gives a bad
    // object error while connected, and a not running error otherwise.
    PipeWireGraph* mirror = graph();
    if (mirror == nullptr) {
        return kAudioHardwareNotRunningError;
    }
    const std::optional<MirrorProcess> process = mirror->processInfo(object);
    if (!process) {
        return kAudioHardwareBadObjectError;
    }
    switch (address.mSelector) {
        case kAudioProcessPropertyPID:
            return writeValue<pid_t>(process->pid, ioDataSize, outData);
        case kAudioProcessPropertyIsRunningOutput:
            return writeValue<std::uint32_t>(process->runningOutput ? 1 : 0, ioDataSize, outData);
        case kAudioProcessPropertyBundleID:
            return writeString(process->bundleId, ioDataSize, outData);
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// Goes from PID to process object to its details. The result is empty without a connection, when
// either lookup finds nothing, or when the process has no application name.
std::optional<std::string> PipeWireAudioHardware::clientApplicationName(pid_t pid) {
    std::lock_guard lock(mutex_);
    PipeWireGraph* mirror = graph();
    if (mirror == nullptr) {
        return std::nullopt;
    }
    const std::optional<AudioObjectID> object = mirror->processObjectForPid(pid);
    if (!object) {
        return std::nullopt;
    }
    const std::optional<MirrorProcess> process = mirror->processInfo(*object);
    return process ? process->applicationName : std::nullopt;
}

OSStatus PipeWireAudioHardware::AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                               const AudioObjectPropertyAddress& address,
                                                               std::uint32_t, const void*,
                                                               std::uint32_t* outDataSize) {
    if (outDataSize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(mutex_);
    // The process list is the one property whose size depends on the graph. The sizes below follow
    // from the selector alone and the object is not looked up, so success here does not prove that
    // the object exists or has the property.
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyProcessObjectList) {
        PipeWireGraph* mirror = graph();
        if (mirror == nullptr) {
            return kAudioHardwareNotRunningError;
        }
        *outDataSize = static_cast<std::uint32_t>(mirror->processObjects().size() * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    switch (address.mSelector) {
        case kAudioHardwarePropertyTranslatePIDToProcessObject:
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyBufferFrameSize:
        case kAudioProcessPropertyPID:
        case kAudioProcessPropertyIsRunningOutput:
            *outDataSize = 4;
            return kAudioHardwareNoError;
        // These are 8 bytes however long the text is, because an object or reference is handed
        // over, not characters.
        case kAudioTapPropertyUID:
        case kAudioProcessPropertyBundleID:
        case kAudioAggregateDevicePropertyTapList:
            *outDataSize = 8;
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreamFormat:
        case kAudioTapPropertyFormat:
            *outDataSize = sizeof(AudioStreamBasicDescription);
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioHardware::AudioObjectSetPropertyData(AudioObjectID object,
                                                           const AudioObjectPropertyAddress& address,
                                                           std::uint32_t, const void*, std::uint32_t dataSize,
                                                           const void* data) {
    std::lock_guard lock(mutex_);
    // Only devices have properties that can be set: the buffer size and the tap list.
    auto device = devices_.find(object);
    if (device == devices_.end()) {
        return kAudioHardwareBadObjectError;
    }
    if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
        std::uint32_t frames = 0;
        if (dataSize != sizeof(frames) || data == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&frames, data, sizeof(frames));
        if (frames == 0) {
            return kAudioHardwareIllegalOperationError;
        }
        device->second.stream->setBufferFrames(frames);
        return kAudioHardwareNoError;
    }
    if (address.mSelector != kAudioAggregateDevicePropertyTapList) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (dataSize != sizeof(AudioStringArrayRef) || data == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    AudioStringArrayRef list = nullptr;
    std::memcpy(&list, data, sizeof(list));
    // The list must be present, but it may be empty: that is how a caller takes the tap off a
    // device. Two or more entries are refused before anything changes.
    if (list == nullptr || list->size() > 1) {
        return kAudioHardwareUnsupportedOperationError;  // one tap per device
    }
    PipeWireGraph* mirror = graph();
    if (mirror == nullptr) {
        return kAudioHardwareNotRunningError;
    }
    if (list->empty()) {
        detachTap(device->second);
        return kAudioHardwareNoError;
    }
    // The list names taps by the UID made when the tap was created, which callers read through
    // kAudioTapPropertyUID, while the map is keyed by object ID; hence the search.
    const std::string uid = list->front().str();
    auto tap =
        std::find_if(taps_.begin(), taps_.end(), [&](const auto& entry) { return entry.second.uid == uid; });
    if (tap == taps_.end()) {
        return kAudioHardwareBadObjectError;
    }
    const CATapDescription& description = tap->second.description;
    // Recording the tap is what lets detachTap() undo the attachment later, and what channelsOf()
    // reads. The stream gets the same channel count before any application is attached, so the
    // reported format and the delivered one agree.
    device->second.tap = tap->first;
    device->second.stream->setOutputChannels(description.isMono() ? 1 : 2);
    // For a tap listing only PID 500, an exclusive selection takes the playback streams of other
    // processes except our own, and a non-exclusive one takes only those of 500. An empty list
    // therefore means everything else when exclusive and nothing when not.
    mirror->attach(device->second.stream->nodeId(),
                   StreamSelection{tap->second.pids, description.isExclusive(), description.isMuted()});
    return kAudioHardwareNoError;
}

void PipeWireAudioHardware::detachTap(Device& device) {
    // Must run while the device still owns its stream, whose node ID tells the graph what to
    // release. The tap is forgotten in any case, so a second call does nothing.
    if (device.tap && graph_ && device.stream) {
        graph_->detach(device.stream->nodeId());
    }
    device.tap.reset();
}

OSStatus PipeWireAudioHardware::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                              AudioObjectID* outTapID) {
    if (outTapID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(mutex_);
    PipeWireGraph* mirror = graph();
    if (mirror == nullptr) {
        return kAudioHardwareNotRunningError;
    }
    Tap tap;
    tap.description = description;
    tap.uid = makeRandomUUID();
    // Process objects are turned into PIDs once, here, and the tap keeps only the PIDs for its
    // selection. One unknown object fails the whole call before an ID is taken or a tap stored.
    for (AudioObjectID process : description.processes()) {
        const std::optional<MirrorProcess> info = mirror->processInfo(process);
        if (!info) {
            return kAudioHardwareBadObjectError;
        }
        tap.pids.push_back(info->pid);
    }
    const AudioObjectID id = allocateId();
    taps_.emplace(id, std::move(tap));
    *outTapID = id;
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(mutex_);
    if (taps_.count(tapID) == 0) {
        return kAudioHardwareBadObjectError;
    }
    // Devices using the tap are detached before it is erased; otherwise the graph would go on
    // feeding them for a tap that no longer exists. The devices themselves stay and can be given
    // another tap.
    for (auto& [id, device] : devices_) {
        if (device.tap == tapID) {
            detachTap(device);
        }
    }
    taps_.erase(tapID);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
    if (outDeviceID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The lock is held through both waits below, up to 2000 ms for the node and 500 ms for its
    // format, so other calls may queue behind this one.
    std::lock_guard lock(mutex_);
    PipeWireGraph* mirror = graph();
    if (mirror == nullptr) {
        return kAudioHardwareNotRunningError;
    }
    // The node name is unique per run: a stream target that the session manager remembers from a
    // run that died must not find a node of a later run.
    const std::string unique = description.uid.empty() ? makeRandomUUID() : description.uid;
    PipeWireCaptureStream::Settings settings;
    // In process 4242, a UID beginning with 1a2b3c4d gives tavrin-aggregate-device.4242.1a2b3c4d.
    // A shorter UID is used whole. Devices of one process get different names only if their UIDs
    // differ within the first eight characters.
    settings.nodeName = "tavrin-aggregate-device." + std::to_string(getpid()) + "." + unique.substr(0, 8);
    settings.description = description.name.empty() ? "tavrin-aggregate-device" : description.name;
    settings.rate = mirror->graphRate();
    settings.channels = 2;
    auto stream = std::make_unique<PipeWireCaptureStream>();
    if (auto opened = stream->open(settings, kTimeouts.server); !opened) {
        logger()->error("Failed to create the capture node", {{"error", opened.error()}});
        return kAudioHardwareUnspecifiedError;
    }
    // The format settles a few milliseconds after the node appears, once the session manager has
    // set up its ports. Waiting for it here makes the device alive when first asked, rather than
    // after the engine's next readiness poll.
    const auto settled = std::chrono::steady_clock::now() + kTimeouts.nodeReady;
    // Running out of time is not a failure: the device is registered anyway, and AudioDeviceStart
    // refuses it for as long as it is not alive.
    while (!stream->isAlive() && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const AudioObjectID id = allocateId();
    // The device starts without a tap, so no application is linked to it until its tap list is
    // set.
    devices_.emplace(id, Device{description, std::move(stream), std::nullopt});
    *outDeviceID = id;
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    std::unique_ptr<PipeWireCaptureStream> stream;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(deviceID);
        if (device == devices_.end()) {
            return kAudioHardwareBadObjectError;
        }
        // Detaching comes before the move because it needs the stream. The stream is then taken
        // out of the map and destroyed after the lock is released, so stopping its loop does not
        // hold up other calls.
        detachTap(device->second);
        std::erase_if(procs_, [&](const auto& entry) { return entry.second.device == deviceID; });
        stream = std::move(device->second.stream);
        devices_.erase(device);
    }
    stream.reset();  // stops the capture loop; no procedure runs after this
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                          void* clientData, AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(mutex_);
    if (devices_.count(device) == 0) {
        return kAudioHardwareBadDeviceError;
    }
    const AudioDeviceIOProcID id = nextProcId_++;
    // This only registers the procedure; nothing runs before AudioDeviceStart. The client data is
    // kept as given and never looked into here, so it must stay valid for as long as the procedure
    // may run.
    procs_[id] = IOProcRegistration{device, proc, clientData, false};
    *outProcID = id;
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    auto registration = procs_.find(procID);
    // A procedure belongs to the device it was created for: a valid ID paired with another device
    // is refused too.
    if (found == devices_.end() || registration == procs_.end() || registration->second.device != device) {
        return kAudioHardwareBadDeviceError;
    }
    if (!found->second.stream->isAlive()) {
        return kAudioHardwareNotRunningError;
    }
    // With two procedures on one device and the first running, starting the second fails until the
    // first is stopped or destroyed. Procedures of other devices do not count.
    for (const auto& [id, other] : procs_) {
        if (id != procID && other.device == device && other.running) {
            return kAudioHardwareIllegalOperationError;  // one running procedure per device
        }
    }
    found->second.stream->start(device, registration->second.proc, registration->second.clientData);
    registration->second.running = true;
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    auto registration = procs_.find(procID);
    if (found == devices_.end() || registration == procs_.end() || registration->second.device != device) {
        return kAudioHardwareBadDeviceError;
    }
    // The stream's stop() does not say which procedure is meant, so stopping an idle one must not
    // reach it: that would silence another procedure running on the same device. An idle one
    // simply succeeds, and a stopped one stays registered and can be started again.
    if (registration->second.running) {
        found->second.stream->stop();
        registration->second.running = false;
    }
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto registration = procs_.find(procID);
    if (registration == procs_.end() || registration->second.device != device) {
        return kAudioHardwareBadDeviceError;
    }
    // A running procedure is stopped before its registration goes, so the stream does not keep
    // calling one that its owner believes destroyed.
    if (registration->second.running) {
        if (auto found = devices_.find(device); found != devices_.end()) {
            found->second.stream->stop();
        }
    }
    procs_.erase(registration);
    return kAudioHardwareNoError;
}

}  // namespace tavrin::pipewire
