/*
 * Answers the audio hardware calls out of an AudioBackend. Taps, devices, processes and I/O
 * procedures are map entries under ids given out here. Writing a device's tap list opens a
 * capture, AudioDeviceStart() sets it going, and deliver() passes its samples to the registered
 * procedure. backendMutex_ is held for questions to the audio server, controlMutex_ for starting
 * and stopping, and mutex_ for the maps; where two are held together, mutex_ is taken last.
 * Captures are started, stopped and closed with mutex_ released, so the code collects them under
 * the lock and acts on them afterwards.
 */
#include "core/backend_audio_hardware.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/failure_reason.h"
#include "core/reconnecting_capture.h"
#include "util/random_uuid.h"

namespace tavrin {

using namespace hal;

namespace {

// The size works both ways: the caller passes the room it has and gets back the bytes written. A
// 4-byte value put into an 8-byte buffer sets the size to 4. Null pointers and too little room are
// refused before anything is written.
template <typename Value>
OSStatus writeValue(const Value& value, std::uint32_t* ioDataSize, void* outData) {
    if (ioDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (*ioDataSize < sizeof(Value)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // Copied as bytes, since an untyped buffer promises no alignment for the value.
    std::memcpy(outData, &value, sizeof(Value));
    *ioDataSize = sizeof(Value);
    return kAudioHardwareNoError;
}

// String properties hand over an AudioString: the caller's 8 bytes hold a constructed one.
OSStatus writeString(const std::optional<std::string>& text, std::uint32_t* ioDataSize, void* outData) {
    if (ioDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The room is checked before the assignment below. A missing text is no failure: it is handed
    // over as a default-constructed AudioString.
    if (*ioDataSize < sizeof(AudioString)) {
        return kAudioHardwareBadPropertySizeError;
    }
    *static_cast<AudioString*>(outData) = text ? AudioString(*text) : AudioString();
    *ioDataSize = sizeof(AudioString);
    return kAudioHardwareNoError;
}

// The status of a backend's error; its words stay beside it for the engine's report.
OSStatus statusOf(const Error& error) {
    // Stays the answer for the error codes that have no status of their own; the message then
    // carries the difference.
    OSStatus status = kAudioHardwareUnspecifiedError;
    switch (error.code) {
        case Error::Code::noServer:
            status = kAudioHardwareNotRunningError;
            break;
        case Error::Code::noObject:
            status = kAudioHardwareBadObjectError;
            break;
        // These are listed rather than caught by a default, so that a compiler can warn when a new
        // code is added and not handled here.
        case Error::Code::noLibrary:
        case Error::Code::noService:
        case Error::Code::unsupported:
        case Error::Code::noAnswer:
        case Error::Code::refused:
        case Error::Code::failed:
            break;
    }
    FailureReason::set(status, error.message);
    return status;
}

}  // namespace

BackendAudioHardware::BackendAudioHardware(std::unique_ptr<AudioBackend> backend)
    : backend_(std::move(backend)) {}

// Captures are collected under both locks and closed after the locks are let go. A reconnecting
// capture calls back into this object to reopen itself, so none may be left when the members go.
BackendAudioHardware::~BackendAudioHardware() {
    std::vector<Closing> captures;
    {
        // Waits for a start or stop in progress, which works on a capture outside mutex_.
        std::lock_guard control(controlMutex_);
        std::lock_guard lock(mutex_);
        procs_.clear();
        for (auto& [id, device] : devices_) {
            captures.push_back(detachTap(device));
        }
    }
    // Every capture closes before the backend goes.
    captures.clear();
}

// The context is the device's Delivery, which AudioDeviceStart() fills before the capture starts.
// The samples are passed on in place as one interleaved buffer: 480 frames of 2 channels make 480
// * 2 * 4 = 3840 bytes.
void BackendAudioHardware::deliver(void* context, const float* samples, std::uint32_t frames,
                                   std::uint32_t channels) {
    const auto* delivery = static_cast<const Delivery*>(context);
    // The list lives on the stack and the samples belong to the capture, so a procedure has to
    // copy what it wants to keep.
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {channels, frames * channels * static_cast<std::uint32_t>(sizeof(float)),
                        const_cast<float*>(samples)};
    // No field of the time stamps is valid (flags 0): the engine keeps its time by the frames, and
    // what it did not get is told in the log.
    static constexpr AudioTimeStamp kNoTime{0, 0, 1.0, 0};
    delivery->proc(delivery->device, &kNoTime, &list, &kNoTime, nullptr, &kNoTime, delivery->clientData);
}

// Gives a process the same object id each time until a listing drops it. The 0 is a placeholder
// that is replaced at once, and an id is used up only when the process is new. The caller holds
// mutex_.
hal::AudioObjectID BackendAudioHardware::processObject(pid_t pid) {
    auto [entry, added] = processObjects_.try_emplace(pid, 0);
    if (added) {
        entry->second = allocateId();
    }
    return entry->second;
}

// The map is keyed by process, so the way back is a search through its values. Ids are unique,
// which makes the first match the only one. An id that belongs to something else, or to a process
// dropped since, gives nothing. The caller holds mutex_.
std::optional<pid_t> BackendAudioHardware::pidOfProcessObject(AudioObjectID object) const {
    auto entry = std::find_if(processObjects_.begin(), processObjects_.end(),
                              [&](const auto& e) { return e.second == object; });
    if (entry == processObjects_.end()) {
        return std::nullopt;
    }
    return entry->first;
}

AudioStreamBasicDescription BackendAudioHardware::floatFormat(std::uint32_t channels) const {
    return float32Format(static_cast<double>(backend_->sampleRate()), channels);
}

// The tap gives 1 or 2 channels and a microphone adds one more: a stereo tap with a microphone
// makes 3, a mono tap alone 1. A device without a tap counts as stereo, so its format can be asked
// before the tap list is set.
std::uint32_t BackendAudioHardware::channelsOf(const Device& device) const {
    std::uint32_t channels = 2;
    if (device.tap) {
        if (auto tap = taps_.find(*device.tap); tap != taps_.end()) {
            channels = tap->second.description.isMono() ? 1 : 2;
        }
    }
    return channels + (microphoneOf(device) ? 1 : 0);
}

// Reads the microphone from the device's first subdevice, the only one that device creation
// allows. No subdevice means no microphone.
std::optional<MicrophoneRequest> BackendAudioHardware::microphoneOf(const Device& device) {
    const std::vector<std::string>& inputs = device.description.subdevices;
    if (inputs.empty()) {
        return std::nullopt;
    }
    MicrophoneRequest request;
    // With an empty UID the request's device stays unset, which asks for the default input instead
    // of one with an empty name.
    if (!inputs.front().empty()) {
        request.device = inputs.front();
    }
    request.echoCancel = device.description.echoCancel;
    return request;
}

OSStatus BackendAudioHardware::AudioObjectGetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::uint32_t qualifierDataSize,
                                                          const void* qualifierData,
                                                          std::uint32_t* ioDataSize, void* outData) {
    // A reason left by an earlier call must not be reported for this one, so the hardware calls
    // begin by clearing it.
    FailureReason::clear();
    if (object == kAudioObjectSystemObject) {
        return getSystemProperty(address, qualifierDataSize, qualifierData, ioDataSize, outData);
    }
    // A lock that can be released early, because some answers below ask a capture or the backend
    // and must not do so under mutex_.
    std::unique_lock lock(mutex_);
    // The id alone decides which kind of object is asked. Taps, devices and processes draw their
    // ids from the same source, so an id found here cannot also be a device or a process.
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
    if (auto found = devices_.find(object); found != devices_.end()) {
        const Device& device = found->second;
        switch (address.mSelector) {
            case kAudioDevicePropertyDeviceIsAlive:
                // A device whose tap list has not been set has no capture, and so reports that it
                // is not alive.
                return writeValue<std::uint32_t>(device.capture && device.capture->isAlive() ? 1 : 0,
                                                 ioDataSize, outData);
            // A capture reports its own size, which goes before the one stored on the device.
            // Without either, a rate of 48000 gives 48000 / 50 = 960 frames.
            case kAudioDevicePropertyBufferFrameSize: {
                // A device without a capture has the buffer it was given, or 20 ms.
                const std::uint32_t frames = device.capture        ? device.capture->bufferFrames()
                                             : device.bufferFrames ? *device.bufferFrames
                                                                   : backend_->sampleRate() / 50;
                return writeValue<std::uint32_t>(frames, ioDataSize, outData);
            }
            // Until a host rate is set, the backend's own rate is given, as if the host read the
            // stream unconverted.
            case kAudioDevicePropertyHostSampleRate:
                return writeValue<std::uint32_t>(device.hostRate ? *device.hostRate : backend_->sampleRate(),
                                                 ioDataSize, outData);
            case kAudioDevicePropertyStreamFormat:
                // The device has no output stream, so only the output scope is turned away.
                if (address.mScope == kAudioObjectPropertyScopeOutput) {
                    return kAudioHardwareUnknownPropertyError;
                }
                return writeValue(floatFormat(channelsOf(device)), ioDataSize, outData);
            case kAudioObjectPropertyName:
            case kAudioDevicePropertyDeviceUID: {
                // A device that takes an input answers even while the input is missing: with
                // the UID asked for, and no name.
                const std::optional<MicrophoneRequest> wanted = microphoneOf(device);
                if (address.mScope != kAudioObjectPropertyScopeInput || !wanted) {
                    return kAudioHardwareUnknownPropertyError;
                }
                // Asked outside `mutex_`: the capture may ask its audio server's thread.
                const std::shared_ptr<BackendCapture> capture = device.capture;
                // From here on the device reference must not be used, since another thread may
                // erase the entry. The wanted input and the shared capture were copied out for
                // this reason.
                lock.unlock();
                MicrophoneInfo input;
                if (capture) {
                    input = capture->microphone().value_or(MicrophoneInfo{});
                }
                // A capture that knows its microphone gives the real id. Otherwise the id asked
                // for is returned, which is an empty string when the default input was wanted.
                if (input.id.empty()) {
                    input.id = wanted->device.value_or("");
                }
                return writeString(address.mSelector == kAudioObjectPropertyName ? input.name : input.id,
                                   ioDataSize, outData);
            }
            case kAudioDevicePropertyEchoCanceller: {
                const std::optional<MicrophoneRequest> wanted = microphoneOf(device);
                // This property exists only on a device that has a capture and an input with echo
                // cancelling asked for.
                if (address.mScope != kAudioObjectPropertyScopeInput || !wanted || !wanted->echoCancel ||
                    !device.capture) {
                    return kAudioHardwareUnknownPropertyError;
                }
                const std::shared_ptr<BackendCapture> capture = device.capture;
                lock.unlock();
                const std::string canceller = capture->microphone().value_or(MicrophoneInfo{}).echoCanceller;
                // Asking for echo cancelling does not mean that a canceller is at work. When the
                // capture names none, the property counts as absent, rather than present with an
                // empty name.
                if (canceller.empty()) {
                    return kAudioHardwareUnknownPropertyError;
                }
                return writeString(canceller, ioDataSize, outData);
            }
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    // The next function takes mutex_ by itself and then backendMutex_. Going in with mutex_ held
    // would also turn round the order setTapList() uses, and the two could block each other.
    lock.unlock();
    return getProcessProperty(object, address, ioDataSize, outData);
}

OSStatus BackendAudioHardware::getSystemProperty(const AudioObjectPropertyAddress& address,
                                                 std::uint32_t qualifierDataSize, const void* qualifierData,
                                                 std::uint32_t* ioDataSize, void* outData) {
    switch (address.mSelector) {
        case kAudioHardwarePropertyProcessObjectList: {
            if (ioDataSize == nullptr || outData == nullptr) {
                return kAudioHardwareIllegalOperationError;
            }
            // The lambda keeps backendMutex_ for the question alone, so it is free again before
            // mutex_ is taken below.
            auto pids = [&] {
                std::lock_guard backend(backendMutex_);
                return backend_->processes();
            }();
            if (!pids) {
                return statusOf(pids.error());
            }
            // The set drops a process that the backend lists twice, so each process gets one
            // object.
            const std::set<pid_t> listed(pids.value().begin(), pids.value().end());
            std::lock_guard lock(mutex_);
            // Processes no longer listed lose their object. If the system later gives the same
            // process number to another program, that one gets a new id instead of the old one.
            std::erase_if(processObjects_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
            std::vector<AudioObjectID> objects;
            for (pid_t pid : listed) {
                objects.push_back(processObject(pid));
            }
            // Ordered by object id, where the loop went by process number, so processes that stay
            // keep their order from one listing to the next.
            std::sort(objects.begin(), objects.end());
            // A list that grew since its size was asked is cut to the caller's buffer.
            const std::size_t count =
                std::min<std::size_t>(objects.size(), *ioDataSize / sizeof(AudioObjectID));
            // Only whole ids that fit are copied: of seven objects, a 20-byte buffer gets five ids
            // of 4 bytes, and the size written back is 20.
            std::memcpy(outData, objects.data(), count * sizeof(AudioObjectID));
            *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyTranslatePIDToProcessObject: {
            // The process to translate comes in as the qualifier, which has to be exactly one
            // pid_t.
            if (qualifierData == nullptr || qualifierDataSize != sizeof(pid_t)) {
                return kAudioHardwareBadPropertySizeError;
            }
            pid_t pid = 0;
            std::memcpy(&pid, qualifierData, sizeof(pid));
            {
                std::lock_guard backend(backendMutex_);
                // The backend has to know the process before an object is made for it; otherwise
                // any number would get an id. The description itself is not needed here.
                if (const auto described = backend_->describe(pid); !described) {
                    return statusOf(described.error());
                }
            }
            std::lock_guard lock(mutex_);
            return writeValue<AudioObjectID>(processObject(pid), ioDataSize, outData);
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus BackendAudioHardware::getProcessProperty(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  std::uint32_t* ioDataSize, void* outData) {
    // The object is translated under mutex_ and the lock is let go before the backend is asked.
    const std::optional<pid_t> pid = [&] {
        std::lock_guard lock(mutex_);
        return pidOfProcessObject(object);
    }();
    if (!pid) {
        return kAudioHardwareBadObjectError;
    }
    // Connects on first use, like every backend call, and says so when no server answers.
    const auto process = [&] {
        std::lock_guard backend(backendMutex_);
        return backend_->describe(*pid);
    }();
    // A process may have gone since its object was made. The id is then still known here, and the
    // backend's own error is what the caller gets.
    if (!process) {
        return statusOf(process.error());
    }
    switch (address.mSelector) {
        case kAudioProcessPropertyPID:
            return writeValue<pid_t>(process.value().pid, ioDataSize, outData);
        case kAudioProcessPropertyIsRunningOutput:
            return writeValue<std::uint32_t>(process.value().playing ? 1 : 0, ioDataSize, outData);
        case kAudioProcessPropertyBundleID:
            return writeString(process.value().bundleId, ioDataSize, outData);
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// A failed question and a client without a name both come back as no name. The failure reason is
// left alone, as this is not one of the hardware calls.
std::optional<std::string> BackendAudioHardware::clientApplicationName(pid_t pid) {
    std::lock_guard backend(backendMutex_);
    const auto process = backend_->describe(pid);
    return process ? process.value().applicationName : std::nullopt;
}

// Read when a tap list is set, so a change counts for captures opened afterwards and leaves open
// ones as they are.
void BackendAudioHardware::setServerWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    serverWait_ = wait;
}

// Called by a reconnecting capture to get a successor after its server went. It takes
// backendMutex_ by itself, so it must not be called with that lock held.
Expected<std::unique_ptr<BackendCapture>, Error> BackendAudioHardware::reopen(const CaptureRequest& request,
                                                                              std::uint32_t rate) {
    std::lock_guard backend(backendMutex_);
    if (auto connected = backend_->connect(); !connected) {
        return unexpected(std::move(connected).error());
    }
    // The reader took the stream format once, at the first rate, and goes on reading in it. A
    // capture that began at 48000 Hz therefore refuses a server that came back at 44100 Hz.
    if (backend_->sampleRate() != rate) {
        return unexpected(
            Error{Error::Code::failed, "the audio server runs at " + std::to_string(backend_->sampleRate()) +
                                           " Hz, the capture at " + std::to_string(rate) + " Hz"});
    }
    // The request is copied so that the mark for a lost server is set on the copy; the caller's
    // own stays unchanged for a further attempt.
    CaptureRequest again = request;
    again.afterServerLoss = true;
    return backend_->openCapture(again);
}

// Copied into a request when a capture opens. The captures already open keep the resolver they
// got.
void BackendAudioHardware::setApplicationResolver(ApplicationResolver resolver) {
    std::lock_guard lock(mutex_);
    applicationOf_ = std::move(resolver);
}

void BackendAudioHardware::setAlsoListed(ProcessMatcher matcher) {
    std::lock_guard lock(mutex_);
    alsoListed_ = std::move(matcher);
}

std::vector<BackendProcess> BackendAudioHardware::clientsWithoutProcess() {
    std::lock_guard backend(backendMutex_);
    // A failed question is treated as having no such clients, so callers cannot tell the two
    // apart.
    auto clients = backend_->clientsWithoutProcess();
    return clients ? std::move(clients).value() : std::vector<BackendProcess>{};
}

Expected<std::vector<BackendMicrophone>, Error> BackendAudioHardware::microphones() {
    std::lock_guard backend(backendMutex_);
    // Connecting first lets a missing server come back as the connection error, before the list is
    // asked for.
    if (const auto connected = backend_->connect(); !connected) {
        return unexpected(connected.error());
    }
    return backend_->microphones();
}

OSStatus BackendAudioHardware::AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                              const AudioObjectPropertyAddress& address,
                                                              std::uint32_t, const void*,
                                                              std::uint32_t* outDataSize) {
    FailureReason::clear();
    if (outDataSize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The process list is the one property whose size depends on the backend. The size is counted
    // from the backend's raw list, while the data call drops duplicates and may run later, so the
    // caller has to go by the size that call writes back.
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyProcessObjectList) {
        std::lock_guard backend(backendMutex_);
        const auto pids = backend_->processes();
        if (!pids) {
            return statusOf(pids.error());
        }
        *outDataSize = static_cast<std::uint32_t>(pids.value().size() * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    // The other sizes follow from the selector alone. The object is not looked up, so success here
    // does not mean that it exists or has the property.
    switch (address.mSelector) {
        case kAudioHardwarePropertyTranslatePIDToProcessObject:
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyBufferFrameSize:
        case kAudioDevicePropertyHostSampleRate:
        case kAudioProcessPropertyPID:
        case kAudioProcessPropertyIsRunningOutput:
            *outDataSize = 4;
            return kAudioHardwareNoError;
        // A string is handed over as an 8-byte AudioString, and the tap list as a pointer, which
        // has the same size.
        case kAudioTapPropertyUID:
        case kAudioProcessPropertyBundleID:
        case kAudioObjectPropertyName:
        case kAudioDevicePropertyDeviceUID:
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

OSStatus BackendAudioHardware::AudioObjectSetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::uint32_t, const void*, std::uint32_t dataSize,
                                                          const void* data) {
    FailureReason::clear();
    // The tap list takes its own path because it opens a capture and may wait for the server; the
    // two properties below only store a number.
    if (address.mSelector == kAudioAggregateDevicePropertyTapList) {
        return setTapList(object, dataSize, data);
    }
    const bool bufferFrames = address.mSelector == kAudioDevicePropertyBufferFrameSize;
    if (!bufferFrames && address.mSelector != kAudioDevicePropertyHostSampleRate) {
        std::lock_guard lock(mutex_);
        // An unknown device is told apart from a known one that lacks the property.
        return devices_.count(object) == 0 ? kAudioHardwareBadObjectError
                                           : kAudioHardwareUnknownPropertyError;
    }
    // Buffer size and host rate share this path: both are one nonzero 32-bit number, stored on the
    // device and passed to a capture if there is one.
    std::uint32_t value = 0;
    std::shared_ptr<BackendCapture> capture;  // released after `mutex_`
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(object);
        if (device == devices_.end()) {
            return kAudioHardwareBadObjectError;
        }
        if (dataSize != sizeof(value) || data == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&value, data, sizeof(value));
        // Zero frames or a rate of zero cannot describe a stream, so the stored value stays as it
        // was.
        if (value == 0) {
            return kAudioHardwareIllegalOperationError;
        }
        (bufferFrames ? device->second.bufferFrames : device->second.hostRate) = value;
        // The value is stored first, so without a capture it is not lost: setTapList() applies it
        // to the one it opens.
        capture = device->second.capture;
    }
    if (capture && bufferFrames) {
        // Outside `mutex_`: the capture takes the new size between two procedure calls.
        capture->setBufferFrames(value);
    } else if (capture) {
        capture->setHostRate(value);
    }
    return kAudioHardwareNoError;
}

// Replaces the device's tap. It copies what the capture needs under mutex_, opens the capture
// without that lock, then locks again to store it. backendMutex_ is held from connecting to the
// end, so two tap lists are not set at the same time.
OSStatus BackendAudioHardware::setTapList(AudioObjectID deviceID, std::uint32_t dataSize, const void* data) {
    {
        // Checked before the data, so that a wrong device is reported as such. The check is
        // repeated further down, because the device may go while the backend is being waited for.
        std::lock_guard lock(mutex_);
        if (devices_.count(deviceID) == 0) {
            return kAudioHardwareBadObjectError;
        }
    }
    if (dataSize != sizeof(AudioStringArrayRef) || data == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    // The data is the address of a pointer to the list, so the pointer is copied out first. The
    // list itself stays the caller's.
    AudioStringArrayRef list = nullptr;
    std::memcpy(&list, data, sizeof(list));
    if (list == nullptr || list->size() > 1) {
        return kAudioHardwareUnsupportedOperationError;  // one tap per device
    }
    // Opening a capture is one of the backend's questions, and waits for the server.
    std::lock_guard backend(backendMutex_);
    if (const auto connected = backend_->connect(); !connected) {
        return statusOf(connected.error());
    }
    CaptureRequest request;
    AudioObjectID tapID = kAudioObjectUnknown;
    std::chrono::milliseconds serverWait{0};
    {
        Closing previous;  // closed here, once `mutex_` is let go, before the next capture opens
        std::lock_guard lock(mutex_);
        auto found = devices_.find(deviceID);
        if (found == devices_.end()) {
            return kAudioHardwareBadObjectError;
        }
        Device& device = found->second;
        // The old tap is detached before the new one is looked up, so a failure from here on
        // leaves the device without a tap.
        previous = detachTap(device);
        // An empty list only takes the tap away; nothing new is opened.
        if (list->empty()) {
            return kAudioHardwareNoError;
        }
        const std::string uid = list->front().str();
        auto tap = std::find_if(taps_.begin(), taps_.end(),
                                [&](const auto& entry) { return entry.second.uid == uid; });
        if (tap == taps_.end()) {
            return kAudioHardwareBadObjectError;
        }
        // The id is remembered rather than a reference, because the tap may be destroyed while
        // mutex_ is not held.
        tapID = tap->first;
        const CATapDescription& description = tap->second.description;
        request.name = device.description.name;
        // The device's UID is used for the capture, and a fresh one stands in when the description
        // came without.
        request.uid = device.description.uid.empty() ? makeRandomUUID() : device.description.uid;
        request.selection = {tap->second.pids, description.isExclusive(), description.isMuted(),
                             description.bundleIDs(), alsoListed_};
        request.applicationOf = applicationOf_;
        request.channels = description.isMono() ? 1 : 2;
        serverWait = serverWait_;
        request.microphone = microphoneOf(device);
    }
    // Opened without mutex_, so property reads and other devices are not held up while the server
    // answers.
    auto opened = backend_->openCapture(request);
    if (!opened) {
        return statusOf(opened.error());
    }
    std::shared_ptr<BackendCapture> capture;
    // With a wait set, the capture is wrapped so that it can outlast the loss of its server. The
    // wrapper keeps its own copy of the request and the rate, and a pointer to this object, which
    // is why captures have to close before the hardware goes. Without a wait, the backend's
    // capture is used as it is.
    if (serverWait.count() > 0) {
        ReconnectingCapture::Timing timing;
        timing.serverWait = serverWait;
        const std::uint32_t rate = backend_->sampleRate();
        capture = std::make_shared<ReconnectingCapture>(
            std::move(opened.value()), [this, request, rate] { return reopen(request, rate); }, timing, rate);
    } else {
        capture = std::move(opened.value());
    }
    std::optional<std::uint32_t> bufferFrames;
    std::optional<std::uint32_t> hostRate;
    {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(deviceID);
        if (found == devices_.end() || taps_.count(tapID) == 0) {
            // The device or the tap went meanwhile, and the capture goes with them (closed on the
            // way out, once `mutex_` is let go).
            return kAudioHardwareBadObjectError;
        }
        found->second.tap = tapID;
        // From here a property call finds the capture on the device and reaches it directly. The
        // values stored before that are copied below and applied once the lock is let go.
        found->second.capture = capture;
        bufferFrames = found->second.bufferFrames;
        hostRate = found->second.hostRate;
    }
    if (bufferFrames) {
        capture->setBufferFrames(*bufferFrames);
    }
    if (hostRate) {
        capture->setHostRate(*hostRate);
    }
    return kAudioHardwareNoError;
}

// Takes the tap and the capture off a device and hands the capture to the caller, who closes it
// after releasing mutex_; closing it here would happen under that lock. The device itself stays
// and can be given another tap.
BackendAudioHardware::Closing BackendAudioHardware::detachTap(Device& device) {
    // The procedures stay registered but no longer count as running, so one of them can be started
    // again once the device has a new capture.
    for (auto& [id, registration] : procs_) {
        if (registration.device == device.delivery->device && registration.running) {
            registration.running = false;
        }
    }
    device.tap.reset();
    // The delivery is shared and the capture is moved. The delivery comes first in the pair and is
    // therefore destroyed last, so a capture that is still closing does not call into memory that
    // is gone.
    return {device.delivery, std::move(device.capture)};
}

OSStatus BackendAudioHardware::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                             AudioObjectID* outTapID) {
    FailureReason::clear();
    if (outTapID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    {
        // No tap is made without a server, so its absence shows up at this first step. The lock
        // ends with the block, before mutex_ is taken.
        std::lock_guard backend(backendMutex_);
        if (const auto connected = backend_->connect(); !connected) {
            return statusOf(connected.error());
        }
    }
    std::lock_guard lock(mutex_);
    Tap tap;
    tap.description = description;
    tap.uid = makeRandomUUID();
    // Process objects are turned into process ids now and kept with the tap, so a later listing
    // that drops an object does not change it. One unknown object fails the call while the tap is
    // still a local value, so there is nothing to take back.
    for (AudioObjectID process : description.processes()) {
        const std::optional<pid_t> pid = pidOfProcessObject(process);
        if (!pid) {
            return kAudioHardwareBadObjectError;
        }
        tap.pids.push_back(*pid);
    }
    const AudioObjectID id = allocateId();
    taps_.emplace(id, std::move(tap));
    *outTapID = id;
    return kAudioHardwareNoError;
}

OSStatus BackendAudioHardware::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    FailureReason::clear();
    std::vector<Closing> closing;  // closed once `mutex_` is let go
    std::lock_guard lock(mutex_);
    if (taps_.count(tapID) == 0) {
        return kAudioHardwareBadObjectError;
    }
    // Devices that used the tap stay, but lose their capture. Since the closing list is declared
    // before the lock, it is destroyed after it, and the captures close with mutex_ free.
    for (auto& [id, device] : devices_) {
        if (device.tap == tapID) {
            closing.push_back(detachTap(device));
        }
    }
    taps_.erase(tapID);
    return kAudioHardwareNoError;
}

OSStatus BackendAudioHardware::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
    FailureReason::clear();
    if (outDeviceID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (description.subdevices.size() > 1) {
        return kAudioHardwareUnsupportedOperationError;  // one input beside the tap
    }
    {
        std::lock_guard backend(backendMutex_);
        if (const auto connected = backend_->connect(); !connected) {
            return statusOf(connected.error());
        }
    }
    std::lock_guard lock(mutex_);
    const AudioObjectID id = allocateId();
    // The lookup creates the entry. Its delivery needs the id straight away, because detachTap()
    // finds a device's procedures through it and deliver() passes it to the procedure.
    Device& device = devices_[id];
    device.description = description;
    device.delivery->device = id;
    *outDeviceID = id;
    return kAudioHardwareNoError;
}

OSStatus BackendAudioHardware::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    FailureReason::clear();
    Closing closing;  // the capture closes once `mutex_` is let go; its delivery stays until then
    std::lock_guard lock(mutex_);
    auto device = devices_.find(deviceID);
    if (device == devices_.end()) {
        return kAudioHardwareBadObjectError;
    }
    closing = detachTap(device->second);
    // The procedures go with their device; a later stop or destroy with one of their ids gets a
    // bad-device status. The entry itself is erased last, because detaching still needs it.
    std::erase_if(procs_, [&](const auto& entry) { return entry.second.device == deviceID; });
    devices_.erase(device);
    return kAudioHardwareNoError;
}

OSStatus BackendAudioHardware::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                         void* clientData, AudioDeviceIOProcID* outProcID) {
    FailureReason::clear();
    if (proc == nullptr || outProcID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(mutex_);
    if (devices_.count(device) == 0) {
        return kAudioHardwareBadDeviceError;
    }
    // Ids count up and are not given out again when a procedure goes, so an old id does not reach
    // a newer registration.
    const AudioDeviceIOProcID id = nextProcId_++;
    // Registering does not start anything; the last field marks the procedure as not running.
    procs_[id] = IOProcRegistration{device, proc, clientData, false};
    *outProcID = id;
    return kAudioHardwareNoError;
}

// Finds a device and a procedure together and hands back references into the maps. They hold only
// while mutex_ is held and neither entry is erased.
std::optional<BackendAudioHardware::Registered> BackendAudioHardware::registered(AudioObjectID device,
                                                                                 AudioDeviceIOProcID procID) {
    auto registration = procs_.find(procID);
    auto found = devices_.find(device);
    // Both ids may exist and still not belong together: a procedure registered on another device
    // is refused too.
    if (registration == procs_.end() || registration->second.device != device || found == devices_.end()) {
        return std::nullopt;
    }
    return Registered{found->second, registration->second};
}

OSStatus BackendAudioHardware::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    FailureReason::clear();
    // Held to the end, so that a stop cannot slip in between marking the procedure as running and
    // starting the capture.
    std::lock_guard control(controlMutex_);
    Closing running;  // the capture and its delivery, held while it starts outside `mutex_`
    {
        std::lock_guard lock(mutex_);
        const auto found = registered(device, procID);
        if (!found) {
            return kAudioHardwareBadDeviceError;
        }
        if (!found->device.capture || !found->device.capture->isAlive()) {
            return kAudioHardwareNotRunningError;
        }
        for (const auto& [id, other] : procs_) {
            // The procedure itself is left out of the comparison, so starting one that already
            // runs is not refused here. A device has a single delivery, which can serve only one
            // procedure.
            if (id != procID && other.device == device && other.running) {
                return kAudioHardwareIllegalOperationError;  // one running procedure per device
            }
        }
        // Filled before the capture starts, because deliver() reads these fields on the capture's
        // side without taking a lock.
        Delivery& delivery = *found->device.delivery;
        delivery.proc = found->registration.proc;
        delivery.clientData = found->registration.clientData;
        found->registration.running = true;
        running = {found->device.delivery, found->device.capture};
    }
    running.capture->start(&BackendAudioHardware::deliver, running.delivery.get());
    return kAudioHardwareNoError;
}

// Serves both stopping and destroying. The marks are changed under mutex_, then the capture is
// stopped without it, so a procedure that is still running may make property calls meanwhile.
OSStatus BackendAudioHardware::stopProcedure(AudioObjectID device, AudioDeviceIOProcID procID, bool destroy) {
    std::lock_guard control(controlMutex_);
    Closing stopping;  // stopped outside `mutex_`: the stop waits for a procedure that runs
    {
        std::lock_guard lock(mutex_);
        const auto found = registered(device, procID);
        if (!found) {
            return kAudioHardwareBadDeviceError;
        }
        // Only a running procedure on a device with a capture needs the stop. For an idle one the
        // call just succeeds, so stopping twice does no harm.
        if (found->registration.running && found->device.capture) {
            stopping = {found->device.delivery, found->device.capture};
        }
        found->registration.running = false;
        if (destroy) {
            // The reference to the registration is dead after this, so it comes last in the block.
            procs_.erase(procID);
        }
    }
    // The call returns only after this stop, so a caller that stops a running procedure can then
    // let go of its client data.
    if (stopping.capture) {
        stopping.capture->stop();
    }
    return kAudioHardwareNoError;
}

OSStatus BackendAudioHardware::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    FailureReason::clear();
    // The registration stays, so the same procedure id can be started again.
    return stopProcedure(device, procID, /*destroy=*/false);
}

OSStatus BackendAudioHardware::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    FailureReason::clear();
    // Stops the procedure first if it still runs, so no separate stop is needed before; afterwards
    // its id is unknown.
    return stopProcedure(device, procID, /*destroy=*/true);
}

}  // namespace tavrin
