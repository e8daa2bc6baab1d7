/*
 * Answers the audio hardware interface for tests and keeps a list of the calls made to it. Each
 * public interface call first looks for an injected status; without one it goes either to a
 * PlainDevice, which runs its procs on its own BlockFeed, or to hardware_, which answers from what
 * the scripting methods put into system_. The outcome is then recorded, and successful changes are
 * mirrored into taps_, devices_ and the property maps that the inspection methods read. mutex_
 * guards these shared containers and is released before hardware_ or a feed is called, because a
 * proc may call back in from a feed's thread.
 */
#include "support/simulated_audio_system.h"

#include <algorithm>
#include <thread>

namespace tavrin::testing {

using namespace tavrin::hal;

namespace {

// Reads the code from its highest byte down, so 0x676C6F62 gives 'glob'. A byte outside printable
// ASCII becomes a question mark; this holds whether char is signed or not, since a byte from 0x80
// up is then either negative or above the upper limit.
std::string fourCC(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return "'" + text + "'";
}

// Follows the interface's in-out size convention: the caller passes the capacity and gets back the
// number of bytes written. A larger buffer is accepted and its size lowered to sizeof(T); a
// smaller one, or a null pointer, gives the bad-size status and leaves both outputs untouched.
template <typename T>
OSStatus writeValue(const T& value, std::uint32_t* ioDataSize, void* outData) {
    // The value leaves as raw bytes through a void pointer, which is only defined for trivially
    // copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < sizeof(T)) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(outData, &value, sizeof(T));
    *ioDataSize = sizeof(T);
    return kAudioHardwareNoError;
}

bool isGlobal(const AudioObjectPropertyAddress& address) {
    return address.mScope == kAudioObjectPropertyScopeGlobal &&
           address.mElement == kAudioObjectPropertyElementMain;
}

// Starts the record of a call that has no property address or qualifier. The success status is
// only a starting value, which answer() overwrites.
SimulatedCall plainCall(Operation operation, AudioObjectID object = kAudioObjectUnknown) {
    return {operation, object, std::nullopt, std::nullopt, kAudioHardwareNoError};
}

}  // namespace

// The switch has no default, so a compiler can warn when a new Operation lacks its name here. The
// return after it covers values outside the enumeration.
const char* operationName(Operation operation) {
    switch (operation) {
        case Operation::getPropertyData:
            return "AudioObjectGetPropertyData";
        case Operation::getPropertyDataSize:
            return "AudioObjectGetPropertyDataSize";
        case Operation::setPropertyData:
            return "AudioObjectSetPropertyData";
        case Operation::createProcessTap:
            return "AudioHardwareCreateProcessTap";
        case Operation::destroyProcessTap:
            return "AudioHardwareDestroyProcessTap";
        case Operation::createAggregateDevice:
            return "AudioHardwareCreateAggregateDevice";
        case Operation::destroyAggregateDevice:
            return "AudioHardwareDestroyAggregateDevice";
        case Operation::createIOProcID:
            return "AudioDeviceCreateIOProcID";
        case Operation::deviceStart:
            return "AudioDeviceStart";
        case Operation::deviceStop:
            return "AudioDeviceStop";
        case Operation::destroyIOProcID:
            return "AudioDeviceDestroyIOProcID";
    }
    return "?";
}

// Gives one line for test messages, such as "AudioDeviceStart(7) -> 0". Property calls add the
// selector and scope as four-character codes, and the qualifier if one was recorded. The address's
// element is not printed, so two calls that differ only there read the same.
std::string SimulatedCall::describe() const {
    std::string text = std::string(operationName(operation)) + "(" + std::to_string(object);
    if (address) {
        text += ", " + fourCC(address->mSelector) + ", " + fourCC(address->mScope);
    }
    if (qualifier) {
        text += ", qualifier " + std::to_string(*qualifier);
    }
    return text + ") -> " + std::to_string(status);
}

// --- Plain devices -------------------------------------------------------------------------------

// A device a test added: it answers its few properties and runs its I/O procs itself.
struct SimulatedAudioSystem::PlainDevice {
    // A registered proc is not called until startIOProc() sets started. Stopping clears the flag
    // and keeps the entry, so the same ID can be started again.
    struct Proc {
        AudioDeviceIOProcID id;
        AudioDeviceIOProc proc;
        void* clientData;
        bool started = false;
    };

    // The feed's callback captures this, so the object must stay at one address; addDevice()
    // therefore builds it on the heap behind a unique_ptr. A script with bufferChannels 0 takes
    // the count from its format: 0 with a two-channel format gives buffers of 2 channels, while a
    // nonzero value lets the buffers disagree with the format on purpose.
    PlainDevice(AudioObjectID deviceID, const DeviceScript& deviceScript)
        : id(deviceID),
          script(deviceScript),
          bufferChannels(script.bufferChannels != 0 ? script.bufferChannels
                                                    : script.format.mChannelsPerFrame),
          feed(std::make_shared<BlockFeed>(script, [this](const IOBlock& block) { deliver(block); })) {}

    // The iterator holds only until procs changes, so callers look up and use it within one
    // whileIdle() section.
    std::vector<Proc>::iterator findProc(AudioDeviceIOProcID procID) {
        return std::find_if(procs.begin(), procs.end(), [procID](const Proc& p) { return p.id == procID; });
    }
    bool anyStarted() const {
        return std::any_of(procs.begin(), procs.end(), [](const Proc& p) { return p.started; });
    }

    // On the feed's thread, which holds the feed's lock.
    void deliver(const IOBlock& block) {
        // The list lives on the stack and points into the block's own bytes, so a proc must copy
        // what it wants to keep before it returns.
        AudioBufferList list{};
        std::uint32_t byteSize = 0;
        switch (block.kind) {
            case IOBlock::Kind::data:
                byteSize = static_cast<std::uint32_t>(block.bytes.size());
                list.mNumberBuffers = 1;
                // AudioBuffer has only a non-const data pointer, hence the casts. The procs get
                // the block's bytes themselves, not a copy.
                list.mBuffers[0] = {bufferChannels, byteSize,
                                    const_cast<void*>(static_cast<const void*>(block.bytes.data()))};
                break;
            case IOBlock::Kind::noBuffers:
                list.mNumberBuffers = 0;
                break;
            case IOBlock::Kind::nullData:
                // The buffer claims nullDataSize bytes but has a null pointer, so a test can see
                // whether a proc checks the pointer and not just the size.
                byteSize = block.nullDataSize;
                list.mNumberBuffers = 1;
                list.mBuffers[0] = {bufferChannels, byteSize, nullptr};
                break;
        }
        // As the real interface's devices: no field of the time stamps is valid.
        static constexpr AudioTimeStamp kNoTime{0, 0, 1.0, 0};
        // Zero-initialised, so procs see an output list with no buffers.
        AudioBufferList output{};
        // Procs may stop themselves (or others) from inside; index, since the list does not change
        // while the feed's lock is held.
        for (std::size_t i = 0; i < procs.size(); ++i) {
            // The flag is read afresh for each proc. If the first proc stops the second while
            // handling a block, the second does not get that same block.
            if (procs[i].started) {
                procs[i].proc(id, &kNoTime, &list, &kNoTime, &output, &kNoTime, procs[i].clientData);
            }
        }
    }

    const AudioObjectID id;
    const DeviceScript script;
    const std::uint32_t bufferChannels;
    std::vector<Proc> procs;          // changes only while the feed is idle
    std::shared_ptr<BlockFeed> feed;  // last: it stops before the rest goes
};

// A status that waits for a matching call. An empty selector matches a call whatever its property.
// A remaining count above zero falls with each match, and a count of zero or less never runs out,
// so the entry stays until clearInjectedStatuses(). stillFillData matters only to
// AudioObjectGetPropertyData().
struct SimulatedAudioSystem::Injection {
    Operation operation;
    std::optional<AudioObjectPropertySelector> selector;
    OSStatus status;
    int remaining;
    bool stillFillData;
};

// hardware_ is given a backend built on system_, so whatever the scripting methods change in
// system_ shows in hardware_'s answers. The default script is set at once so that captures have
// one before a test chooses its own.
SimulatedAudioSystem::SimulatedAudioSystem() : hardware_(std::make_unique<FakeAudioBackend>(system_)) {
    system_.setCaptureScript(DeviceScript());
}

// Defaulted here and not in the header because plainDevices_ holds unique_ptrs, and deleting a
// PlainDevice needs its full definition, which stands above.
SimulatedAudioSystem::~SimulatedAudioSystem() = default;

// Decides the route of a call: an ID found here is served by this class, and null sends the caller
// to hardware_. The pointer is used after the lock is released, which works because nothing here
// removes an entry from plainDevices_. The method locks mutex_ itself, so callers must not hold
// it.
SimulatedAudioSystem::PlainDevice* SimulatedAudioSystem::plainDevice(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto found = plainDevices_.find(id);
    return found == plainDevices_.end() ? nullptr : found->second.get();
}

// A plain device owns its feed, while an aggregate device's feed is found through the UID in its
// description. Destroyed devices are skipped, since a later device may have taken over the same
// UID. The result is null for an unknown or destroyed device, and also when system_ has no feed
// for the UID.
std::shared_ptr<BlockFeed> SimulatedAudioSystem::feedOf(AudioObjectID device) const {
    if (const PlainDevice* plain = plainDevice(device)) {
        return plain->feed;
    }
    std::string uid;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(devices_.begin(), devices_.end(),
                                        [device](const auto& d) { return d.id == device && !d.destroyed; });
        if (found == devices_.end()) {
            return nullptr;
        }
        // Copied out so that system_ is asked without mutex_ held.
        uid = found->description->uid;
    }
    return system_.feed(uid);
}

// --- Scripting -----------------------------------------------------------------------------------

AudioObjectID SimulatedAudioSystem::addProcess(std::int32_t pid, bool isRunningOutput,
                                               std::optional<std::string> bundleID) {
    // Must come before the lookup below, which can only find a process that system_ already knows.
    system_.addProcess(pid, isRunningOutput, std::move(bundleID));
    // The interface makes the process object on first sight: show it the PID now, unrecorded.
    AudioObjectID object = kAudioObjectUnknown;
    std::uint32_t size = sizeof(object);
    // Calls hardware_ directly and not this class's own method, so the lookup neither appears in
    // calls() nor uses up an injected status.
    hardware_.AudioObjectGetPropertyData(kAudioObjectSystemObject,
                                         {kAudioHardwarePropertyTranslatePIDToProcessObject,
                                          kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
                                         sizeof(pid), &pid, &size, &object);
    std::lock_guard lock(mutex_);
    // Lets the later scripting calls turn the object ID that tests hold back into the PID that
    // system_ works with.
    processPids_[object] = pid;
    return object;
}

// An object that addProcess() did not return is ignored without an error, as in the two methods
// below.
void SimulatedAudioSystem::setProcessRunningOutput(AudioObjectID process, bool isRunningOutput) {
    std::lock_guard lock(mutex_);
    if (const auto pid = processPids_.find(process); pid != processPids_.end()) {
        system_.setPlaying(pid->second, isRunningOutput);
    }
}

void SimulatedAudioSystem::setProcessBundleID(AudioObjectID process, std::optional<std::string> bundleID) {
    std::lock_guard lock(mutex_);
    if (const auto pid = processPids_.find(process); pid != processPids_.end()) {
        system_.setBundleId(pid->second, std::move(bundleID));
    }
}

// The entry in processPids_ stays, so later scripting calls for this object still pass its PID on
// to system_.
void SimulatedAudioSystem::removeProcess(AudioObjectID process) {
    std::lock_guard lock(mutex_);
    if (const auto pid = processPids_.find(process); pid != processPids_.end()) {
        system_.removeProcess(pid->second);
    }
}

AudioObjectID SimulatedAudioSystem::addDevice(const DeviceScript& script) {
    std::lock_guard lock(mutex_);
    const AudioObjectID id = nextPlainDevice_++;
    // Built under the lock, so no other thread can find the ID before its device is there.
    plainDevices_[id] = std::make_unique<PlainDevice>(id, script);
    return id;
}

void SimulatedAudioSystem::setAggregateDeviceScript(const DeviceScript& script) {
    system_.setCaptureScript(script);
}

void SimulatedAudioSystem::refuseCaptures(std::string reason) {
    system_.refuseCaptures(std::move(reason));
}

// tapFormat_ is an optional inside an optional. Until this is called the outer one is empty and
// hardware_ answers for the format. Passing a format makes live taps report it, and passing
// nullopt makes them answer that the property is unknown.
void SimulatedAudioSystem::setTapFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard lock(mutex_);
    tapFormat_ = format;
}

// Blocks for a device without a feed are dropped silently, so an aggregate device needs its
// capture open before this is called.
void SimulatedAudioSystem::queueBlocks(AudioObjectID device, std::vector<IOBlock> blocks) {
    if (const auto feed = feedOf(device)) {
        feed->queue(std::move(blocks));
    }
}

// The bytes replace the answer for exactly this object, selector, scope and element, in both the
// data call and the size call, and they win over plain devices and hardware_. An empty vector
// makes a property that exists with size 0. Setting the same address again replaces the bytes.
void SimulatedAudioSystem::setPropertyBytes(AudioObjectID object, AudioObjectPropertyAddress address,
                                            std::vector<std::byte> bytes) {
    std::lock_guard lock(mutex_);
    fixedProperties_[{object, address.mSelector, address.mScope, address.mElement}] = std::move(bytes);
}

// Does not lock: the caller must hold mutex_ and keep it for as long as it uses the pointer, which
// leads into the map.
const std::vector<std::byte>* SimulatedAudioSystem::fixedBytes(
    AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    const auto fixed = fixedProperties_.find({object, address.mSelector, address.mScope, address.mElement});
    return fixed == fixedProperties_.end() ? nullptr : &fixed->second;
}

// --- Injected statuses ---------------------------------------------------------------------------

void SimulatedAudioSystem::injectStatus(Operation operation, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    // With no selector, the entry also matches property calls of this operation, whatever property
    // they name.
    injections_.push_back({operation, std::nullopt, status, times, false});
}

// The selector is compared only for the get, size and set property operations. The others look for
// injections without a selector, so an entry made here for one of them would never match.
void SimulatedAudioSystem::injectPropertyStatus(Operation operation, AudioObjectPropertySelector selector,
                                                OSStatus status, int times, bool stillFillData) {
    std::lock_guard lock(mutex_);
    injections_.push_back({operation, selector, status, times, stillFillData});
}

void SimulatedAudioSystem::clearInjectedStatuses() {
    std::lock_guard lock(mutex_);
    injections_.clear();
}

// Gives the oldest matching entry and uses up one of its times. With two entries for the same
// operation, each with a count of 1, the first call gets the first status, the second call gets
// the second, and the third call runs normally.
std::optional<SimulatedAudioSystem::Injection> SimulatedAudioSystem::takeInjection(
    Operation operation, std::optional<AudioObjectPropertySelector> selector) {
    std::lock_guard lock(mutex_);
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
        // An entry with a selector needs the same selector in the call; comparing it with an empty
        // one counts as different.
        if (it->operation != operation || (it->selector && it->selector != selector)) {
            continue;
        }
        // Copied before the count drops, because the erase below would destroy the entry.
        Injection found = *it;
        if (it->remaining > 0 && --it->remaining == 0) {
            injections_.erase(it);
        }
        return found;
    }
    return std::nullopt;
}

// Hands the status back so that callers can record and return in one statement.
OSStatus SimulatedAudioSystem::record(const SimulatedCall& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return call.status;
}

// Shared path of the calls that are not about properties. An injected status replaces act
// entirely: hardware_ and the devices see nothing, and output parameters stay untouched. act runs
// without mutex_ held, since it takes the lock itself, and may fill in call.object when the ID is
// known only after creation. Recording comes last so that the entry carries the final status and
// object.
template <typename Act>
OSStatus SimulatedAudioSystem::answer(Operation operation, AudioObjectID object, Act act) {
    SimulatedCall call = plainCall(operation, object);
    const auto injected = takeInjection(operation, std::nullopt);
    call.status = injected ? injected->status : act(call);
    return record(call);
}

// --- Inspection ----------------------------------------------------------------------------------

std::vector<SimulatedCall> SimulatedAudioSystem::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SimulatedCall> SimulatedAudioSystem::callsTo(Operation operation) const {
    std::lock_guard lock(mutex_);
    std::vector<SimulatedCall> matching;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
                 [operation](const SimulatedCall& call) { return call.operation == operation; });
    return matching;
}

std::vector<Operation> SimulatedAudioSystem::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<Operation> result;
    for (const auto& call : calls_) {
        result.push_back(call.operation);
    }
    return result;
}

void SimulatedAudioSystem::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::vector<SimulatedTap> SimulatedAudioSystem::taps() const {
    std::lock_guard lock(mutex_);
    return taps_;
}

std::vector<SimulatedDevice> SimulatedAudioSystem::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// Filters a copy, so destroyed taps stay in the history that taps() returns.
std::vector<SimulatedTap> SimulatedAudioSystem::liveTaps() const {
    auto all = taps();
    std::erase_if(all, [](const SimulatedTap& tap) { return tap.destroyed; });
    return all;
}

std::vector<SimulatedDevice> SimulatedAudioSystem::liveDevices() const {
    auto all = devices();
    std::erase_if(all, [](const SimulatedDevice& device) { return device.destroyed; });
    return all;
}

// Plain devices come back without a description and are never marked as destroyed. Aggregate
// devices are found even after their destruction, so a test must look at the destroyed flag.
std::optional<SimulatedDevice> SimulatedAudioSystem::device(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    if (plainDevices_.count(id) != 0) {
        return SimulatedDevice{id, std::nullopt, {}, false};
    }
    for (const auto& device : devices_) {
        if (device.id == id) {
            return device;
        }
    }
    return std::nullopt;
}

// Counts reads of the aliveness property that reached readProperty() and were not answered by
// fixed bytes. Size queries do not count, nor do reads replaced by an injected status unless it
// still fills the data.
unsigned SimulatedAudioSystem::aliveChecks(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto checks = aliveChecks_.find(device);
    return checks == aliveChecks_.end() ? 0 : checks->second;
}

// Gives the last value that was set successfully through this class, or nullopt if there was none;
// the device itself is not asked.
std::optional<std::uint32_t> SimulatedAudioSystem::hostSampleRate(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto rate = hostRates_.find(device);
    return rate == hostRates_.end() ? std::nullopt : std::optional(rate->second);
}

std::optional<std::uint32_t> SimulatedAudioSystem::bufferFrameSize(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto frames = bufferFrames_.find(device);
    return frames == bufferFrames_.end() ? std::nullopt : std::optional(frames->second);
}

std::size_t SimulatedAudioSystem::deliveredBlocks(AudioObjectID device) const {
    const auto feed = feedOf(device);
    return feed ? feed->delivered() : 0;
}

bool SimulatedAudioSystem::waitForDeliveredBlocks(AudioObjectID device, std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
    // Polled: waking from a condition variable would take the feed's lock without letting a thread
    // that delivers as fast as it can know that someone waits for it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is tested before the deadline, so a zero timeout still succeeds when the blocks
    // have already arrived. An unknown or destroyed device ends the wait at once, since it can
    // deliver nothing more.
    while (deliveredBlocks(device) < count) {
        const auto known = this->device(device);
        if (!known || known->destroyed || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool SimulatedAudioSystem::isRunning(AudioObjectID device) const {
    const auto feed = feedOf(device);
    return feed && feed->isRunning();
}

std::size_t SimulatedAudioSystem::registeredIOProcs() const {
    // The devices are gathered under mutex_ and visited after it is released. A running proc holds
    // its feed's lock and may call into this class, which needs mutex_; waiting for the feed with
    // mutex_ held could then block both threads for good.
    std::vector<PlainDevice*> plain;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, device] : plainDevices_) {
            plain.push_back(device.get());
        }
        count = aggregateProcs_.size();
    }
    for (PlainDevice* device : plain) {
        device->feed->whileIdle([&] { count += device->procs.size(); });
    }
    return count;
}

// --- Properties ----------------------------------------------------------------------------------

OSStatus SimulatedAudioSystem::readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t qualifierDataSize, const void* qualifierData,
                                            std::uint32_t* ioDataSize, void* outData) {
    {
        // This scope must close before plainDevice() and aliveChecks() are called below, since
        // both take the lock again.
        std::lock_guard lock(mutex_);
        if (const auto* bytes = fixedBytes(object, address)) {
            // A null output pointer is accepted only for an empty property, where there is nothing
            // to copy.
            if (ioDataSize == nullptr || *ioDataSize < bytes->size() ||
                (outData == nullptr && !bytes->empty())) {
                return kAudioHardwareBadPropertySizeError;
            }
            if (!bytes->empty()) {
                std::memcpy(outData, bytes->data(), bytes->size());
            }
            *ioDataSize = static_cast<std::uint32_t>(bytes->size());
            return kAudioHardwareNoError;
        }
        if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
            // Counted before the answer is worked out, so the first read is check number 1. A
            // plain device passes this number to its script's aliveAt().
            ++aliveChecks_[object];
        }
        if (address.mSelector == kAudioTapPropertyFormat && tapFormat_) {
            // Only a live tap gets the scripted format. For any other object the read goes on to
            // the normal routes below.
            const auto tap = std::find_if(taps_.begin(), taps_.end(),
                                          [object](const auto& t) { return t.id == object && !t.destroyed; });
            if (tap != taps_.end()) {
                // The inner optional decides here: a format is written out, and an empty one makes
                // the property unknown.
                return *tapFormat_ ? writeValue(**tapFormat_, ioDataSize, outData)
                                   : kAudioHardwareUnknownPropertyError;
            }
        }
    }
    const PlainDevice* plain = plainDevice(object);
    if (plain == nullptr) {
        return hardware_.AudioObjectGetPropertyData(object, address, qualifierDataSize, qualifierData,
                                                    ioDataSize, outData);
    }
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive && isGlobal(address)) {
        return writeValue(std::uint32_t{plain->script.aliveAt(aliveChecks(object)) ? 1u : 0u}, ioDataSize,
                          outData);
    }
    // The format is offered on the input scope only; the element is not checked.
    if (address.mSelector == kAudioDevicePropertyStreamFormat &&
        address.mScope == kAudioObjectPropertyScopeInput) {
        return writeValue(plain->script.format, ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus SimulatedAudioSystem::AudioObjectGetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::uint32_t qualifierDataSize,
                                                          const void* qualifierData,
                                                          std::uint32_t* ioDataSize, void* outData) {
    SimulatedCall call{Operation::getPropertyData, object, address, std::nullopt, kAudioHardwareNoError};
    // A four-byte qualifier, such as the PID in a process lookup, is kept as a number for the
    // record. Other sizes are passed on but not recorded. The copy avoids reading through a
    // pointer that may not be aligned for an integer.
    if (qualifierDataSize == sizeof(std::int32_t) && qualifierData != nullptr) {
        std::int32_t qualifier = 0;
        std::memcpy(&qualifier, qualifierData, sizeof(qualifier));
        call.qualifier = qualifier;
    }
    const auto injected = takeInjection(Operation::getPropertyData, address.mSelector);
    // With stillFillData the real read runs first and fills the caller's buffer, and only then
    // does the injected status replace the result. A test can so check that the caller ignores
    // data that comes with an error.
    if (!injected || injected->stillFillData) {
        call.status = readProperty(object, address, qualifierDataSize, qualifierData, ioDataSize, outData);
    }
    if (injected) {
        call.status = injected->status;
    }
    return record(call);
}

OSStatus SimulatedAudioSystem::AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                              const AudioObjectPropertyAddress& address,
                                                              std::uint32_t qualifierDataSize,
                                                              const void* qualifierData,
                                                              std::uint32_t* outDataSize) {
    SimulatedCall call{Operation::getPropertyDataSize, object, address, std::nullopt, kAudioHardwareNoError};
    if (const auto injected = takeInjection(Operation::getPropertyDataSize, address.mSelector)) {
        call.status = injected->status;
        return record(call);
    }
    // Only the size is carried out of the lock, because the pointer from fixedBytes() does not
    // outlive it and plainDevice() below needs the lock itself.
    std::optional<std::size_t> fixedSize;
    {
        std::lock_guard lock(mutex_);
        if (const auto* bytes = fixedBytes(object, address)) {
            fixedSize = bytes->size();
        }
    }
    // Checked before the routes so that each of them may write through the pointer. The refused
    // call is still recorded.
    if (outDataSize == nullptr) {
        call.status = kAudioHardwareBadPropertySizeError;
    } else if (fixedSize) {
        *outDataSize = static_cast<std::uint32_t>(*fixedSize);
    } else if (plainDevice(object) == nullptr) {
        call.status = hardware_.AudioObjectGetPropertyDataSize(object, address, qualifierDataSize,
                                                               qualifierData, outDataSize);
    } else if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
        *outDataSize = sizeof(std::uint32_t);
    } else if (address.mSelector == kAudioDevicePropertyStreamFormat &&
               address.mScope == kAudioObjectPropertyScopeInput) {
        *outDataSize = sizeof(AudioStreamBasicDescription);
    } else {
        call.status = kAudioHardwareUnknownPropertyError;
    }
    return record(call);
}

OSStatus SimulatedAudioSystem::writeProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierDataSize, const void* qualifierData,
                                             std::uint32_t dataSize, const void* data) {
    // True for either of the two settable properties of a plain device, the buffer size and the
    // host sample rate. Both are a single 32-bit number, so they share the checks below.
    const bool bufferSize = (address.mSelector == kAudioDevicePropertyBufferFrameSize ||
                             address.mSelector == kAudioDevicePropertyHostSampleRate) &&
                            isGlobal(address);
    if (plainDevice(object) == nullptr) {
        return hardware_.AudioObjectSetPropertyData(object, address, qualifierDataSize, qualifierData,
                                                    dataSize, data);
    }
    if (!bufferSize) {
        return kAudioHardwareUnknownPropertyError;
    }
    std::uint32_t frames = 0;
    if (dataSize != sizeof(frames) || data == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(&frames, data, sizeof(frames));
    // Zero is refused for both properties. The accepted value is not stored here;
    // AudioObjectSetPropertyData() does that once it sees the success status.
    return frames == 0 ? kAudioHardwareIllegalOperationError : kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioObjectSetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::uint32_t qualifierDataSize,
                                                          const void* qualifierData, std::uint32_t dataSize,
                                                          const void* data) {
    SimulatedCall call{Operation::setPropertyData, object, address, std::nullopt, kAudioHardwareNoError};
    if (const auto injected = takeInjection(Operation::setPropertyData, address.mSelector)) {
        call.status = injected->status;
        return record(call);
    }
    call.status = writeProperty(object, address, qualifierDataSize, qualifierData, dataSize, data);
    // Only accepted values are mirrored, so the inspection methods never show a refused one. For a
    // plain device, writeProperty() has by now checked that data holds exactly four bytes.
    if (call.status == kAudioHardwareNoError) {
        std::lock_guard lock(mutex_);
        if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
            std::memcpy(&bufferFrames_[object], data, sizeof(std::uint32_t));
        } else if (address.mSelector == kAudioDevicePropertyHostSampleRate) {
            std::memcpy(&hostRates_[object], data, sizeof(std::uint32_t));
        } else if (address.mSelector == kAudioAggregateDevicePropertyTapList) {
            // The property's value is itself a pointer to the list, so the pointer is copied out
            // of data first and then followed. The UIDs are copied as strings, because the list
            // belongs to the caller.
            AudioStringArrayRef list = nullptr;
            std::memcpy(&list, data, sizeof(list));
            for (auto& device : devices_) {
                if (device.id == object) {
                    // The new list replaces the old one as a whole, so an empty list leaves the
                    // device without taps.
                    device.tapUIDs.clear();
                    for (const auto& uid : *list) {
                        device.tapUIDs.push_back(uid.str());
                    }
                }
            }
        }
    }
    return record(call);
}

// --- Taps and aggregate devices ------------------------------------------------------------------

OSStatus SimulatedAudioSystem::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                             AudioObjectID* outTapID) {
    return answer(Operation::createProcessTap, kAudioObjectUnknown, [&](SimulatedCall& call) {
        const OSStatus status = hardware_.AudioHardwareCreateProcessTap(description, outTapID);
        if (status == kAudioHardwareNoError) {
            // The ID exists only now; a failed creation stays recorded with kAudioObjectUnknown.
            call.object = *outTapID;
            AudioString uid;
            std::uint32_t size = sizeof(uid);
            // Asks hardware_ directly for the UID it gave the tap, so this read is neither
            // recorded nor open to injection.
            hardware_.AudioObjectGetPropertyData(
                call.object,
                {kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}, 0,
                nullptr, &size, &uid);
            std::lock_guard lock(mutex_);
            taps_.push_back({call.object, description, uid.str(), false});
        }
        return status;
    });
}

OSStatus SimulatedAudioSystem::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    return answer(Operation::destroyProcessTap, tapID, [&](SimulatedCall&) {
        const OSStatus status = hardware_.AudioHardwareDestroyProcessTap(tapID);
        std::lock_guard lock(mutex_);
        for (auto& tap : taps_) {
            // Once set, the flag stays set, and a refused destruction leaves it as it was.
            tap.destroyed = tap.destroyed || (tap.id == tapID && status == kAudioHardwareNoError);
        }
        return status;
    });
}

OSStatus SimulatedAudioSystem::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
    return answer(Operation::createAggregateDevice, kAudioObjectUnknown, [&](SimulatedCall& call) {
        {
            // Device UIDs name the captures in the fake backend: one live device per UID.
            std::lock_guard lock(mutex_);
            // Only live devices block a UID, so it can be used again once its device has been
            // destroyed. A refusal here never reaches hardware_.
            const bool uidTaken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& device) {
                return !device.destroyed && device.description->uid == description.uid;
            });
            if (outDeviceID == nullptr || description.uid.empty() || uidTaken) {
                return kAudioHardwareIllegalOperationError;
            }
        }
        const OSStatus status = hardware_.AudioHardwareCreateAggregateDevice(description, outDeviceID);
        if (status == kAudioHardwareNoError) {
            call.object = *outDeviceID;
            std::lock_guard lock(mutex_);
            // The tap UIDs start empty even if the description names taps; they are filled only
            // when the tap list property is set.
            devices_.push_back({call.object, description, {}, false});
        }
        return status;
    });
}

OSStatus SimulatedAudioSystem::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    return answer(Operation::destroyAggregateDevice, deviceID, [&](SimulatedCall&) {
        const OSStatus status = hardware_.AudioHardwareDestroyAggregateDevice(deviceID);
        if (status == kAudioHardwareNoError) {
            std::lock_guard lock(mutex_);
            for (auto& device : devices_) {
                device.destroyed = device.destroyed || device.id == deviceID;
            }
            // The device's procs go with it, so registeredIOProcs() no longer counts them even if
            // the caller did not destroy them one by one.
            std::erase_if(aggregateProcs_,
                          [deviceID](const auto& entry) { return entry.second == deviceID; });
        }
        return status;
    });
}

// --- I/O -----------------------------------------------------------------------------------------

OSStatus SimulatedAudioSystem::createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID* outProcID) {
    PlainDevice* plain = plainDevice(device);
    if (plain == nullptr) {
        const OSStatus status = hardware_.AudioDeviceCreateIOProcID(device, proc, clientData, outProcID);
        if (status == kAudioHardwareNoError) {
            std::lock_guard lock(mutex_);
            // Kept only for counting and cleanup; hardware_ runs the procs of these devices.
            aggregateProcs_[*outProcID] = device;
        }
        return status;
    }
    if (proc == nullptr || outProcID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    {
        std::lock_guard lock(mutex_);
        *outProcID = nextPlainProc_++;
    }
    // Waits until no block is being delivered, since push_back may move the entries that deliver()
    // is walking through. IDs come from one counter for all plain devices, so no two of them share
    // a proc ID.
    plain->feed->whileIdle([&] { plain->procs.push_back({*outProcID, proc, clientData}); });
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::startIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    PlainDevice* plain = plainDevice(device);
    if (plain == nullptr) {
        return hardware_.AudioDeviceStart(device, procID);
    }
    if (plain->feed->onFeedThread()) {
        return kAudioHardwareIllegalOperationError;  // restarting from inside a proc is not offered
    }
    bool found = false;
    // Marking the proc before the feed starts makes sure that it gets the first block. The feed's
    // start() is called even if another proc already has it running.
    plain->feed->whileIdle([&] {
        const auto entry = plain->findProc(procID);
        found = entry != plain->procs.end();
        if (found) {
            entry->started = true;
        }
    });
    if (!found) {
        return kAudioHardwareBadObjectError;
    }
    plain->feed->start();
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::stopIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    PlainDevice* plain = plainDevice(device);
    if (plain == nullptr) {
        return hardware_.AudioDeviceStop(device, procID);
    }
    bool found = false;
    bool anyStarted = false;
    // Unlike starting and destroying, stopping is not refused on the feed's thread, because a proc
    // may stop itself. A known proc that was not started also gives success.
    plain->feed->whileIdle([&] {
        const auto entry = plain->findProc(procID);
        found = entry != plain->procs.end();
        if (found) {
            entry->started = false;
        }
        // Taken in the same idle section as the change, so the answer matches the flag just
        // cleared.
        anyStarted = plain->anyStarted();
    });
    if (!found) {
        return kAudioHardwareBadObjectError;
    }
    // The feed is shared by the device's procs. With two started, stopping the first leaves the
    // feed running for the second, and stopping the second ends it.
    if (!anyStarted) {
        plain->feed->stop();
    }
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    PlainDevice* plain = plainDevice(device);
    if (plain == nullptr) {
        const OSStatus status = hardware_.AudioDeviceDestroyIOProcID(device, procID);
        if (status == kAudioHardwareNoError) {
            std::lock_guard lock(mutex_);
            aggregateProcs_.erase(procID);
        }
        return status;
    }
    // Refused from inside a proc, because deliver() is then walking the list and an erase would
    // shift the entries under its index.
    if (plain->feed->onFeedThread()) {
        return kAudioHardwareIllegalOperationError;
    }
    bool found = false;
    bool anyStarted = false;
    plain->feed->whileIdle([&] {
        const auto entry = plain->findProc(procID);
        found = entry != plain->procs.end();
        if (found) {
            plain->procs.erase(entry);  // destroying a started proc stops it first
        }
        anyStarted = plain->anyStarted();
    });
    if (!found) {
        return kAudioHardwareBadObjectError;
    }
    // Destroying the last started proc ends the feed just as stopping it would; if others are
    // still started, it runs on.
    if (!anyStarted) {
        plain->feed->stop();
    }
    return kAudioHardwareNoError;
}

// This and the three calls below only add injection and recording; the choice between a plain
// device and hardware_ is made in the helpers they call.
OSStatus SimulatedAudioSystem::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                         void* clientData, AudioDeviceIOProcID* outProcID) {
    return answer(Operation::createIOProcID, device,
                  [&](SimulatedCall&) { return createIOProc(device, proc, clientData, outProcID); });
}

OSStatus SimulatedAudioSystem::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    return answer(Operation::deviceStart, device,
                  [&](SimulatedCall&) { return startIOProc(device, procID); });
}

OSStatus SimulatedAudioSystem::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    return answer(Operation::deviceStop, device, [&](SimulatedCall&) { return stopIOProc(device, procID); });
}

OSStatus SimulatedAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return answer(Operation::destroyIOProcID, device,
                  [&](SimulatedCall&) { return destroyIOProc(device, procID); });
}

}  // namespace tavrin::testing
