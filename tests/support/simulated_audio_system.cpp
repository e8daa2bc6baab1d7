#include "support/simulated_audio_system.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>
#include <tuple>

namespace tavrin::testing {

using namespace tavrin::hal;

namespace {

std::string fourCC(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return "'" + text + "'";
}

template <typename T>
OSStatus writeValue(const T& value, std::uint32_t* ioDataSize, void* outData) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < sizeof(T)) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(outData, &value, sizeof(T));
    *ioDataSize = sizeof(T);
    return kAudioHardwareNoError;
}

// String properties hand over an AudioString: the caller's 8 bytes hold a constructed AudioString,
// which takes a new reference to the text.
OSStatus writeString(const std::optional<std::string>& text, std::uint32_t* ioDataSize, void* outData) {
    if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < sizeof(AudioString)) {
        return kAudioHardwareBadPropertySizeError;
    }
    *static_cast<AudioString*>(outData) = text ? AudioString(*text) : AudioString();
    *ioDataSize = sizeof(AudioString);
    return kAudioHardwareNoError;
}

bool isGlobal(const AudioObjectPropertyAddress& address) {
    return address.mScope == kAudioObjectPropertyScopeGlobal &&
           address.mElement == kAudioObjectPropertyElementMain;
}

std::uint64_t hostTimeNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

template <typename T>
std::vector<std::byte> bytesOf(const std::vector<T>& values) {
    std::vector<std::byte> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

SimulatedCall plainCall(Operation operation, AudioObjectID object = kAudioObjectUnknown) {
    return {operation, object, std::nullopt, std::nullopt, kAudioHardwareNoError};
}

}  // namespace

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

AudioStreamBasicDescription int16Format(double sampleRate, std::uint32_t channels) {
    return {sampleRate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
            2 * channels,
            1,
            2 * channels,
            channels,
            16,
            0};
}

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

IOBlock IOBlock::of(std::vector<std::byte> bytes) {
    IOBlock block;
    block.bytes = std::move(bytes);
    return block;
}

IOBlock IOBlock::floats(const std::vector<float>& samples) {
    return of(bytesOf(samples));
}

IOBlock IOBlock::int16s(const std::vector<std::int16_t>& samples) {
    return of(bytesOf(samples));
}

IOBlock IOBlock::sequence(std::size_t size, std::uint8_t first) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>(static_cast<std::uint8_t>(first + i));
    }
    return of(std::move(bytes));
}

std::vector<IOBlock> sequenceBlocks(std::size_t count, std::size_t size) {
    return std::vector<IOBlock>(count, IOBlock::sequence(size));
}

bool isCountingSequence(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(i)) {
            return false;
        }
    }
    return true;
}

IOBlock IOBlock::noBuffers() {
    IOBlock block;
    block.kind = Kind::noBuffers;
    return block;
}

IOBlock IOBlock::nullData(std::uint32_t byteSize) {
    IOBlock block;
    block.kind = Kind::nullData;
    block.nullDataSize = byteSize;
    return block;
}

// --- Objects -------------------------------------------------------------------------------------

struct SimulatedAudioSystem::Process {
    AudioObjectID id;
    std::int32_t pid;
    bool isRunningOutput;
    std::optional<std::string> bundleID;
    bool removed = false;
};

struct SimulatedAudioSystem::Tap {
    SimulatedTap info;
    std::optional<AudioStreamBasicDescription> format;
};

// The I/O side of one device. Its mutex is held by the I/O thread while the procs run, so whoever
// takes it knows no proc is running.
struct SimulatedAudioSystem::DeviceIO {
    struct Proc {
        AudioDeviceIOProcID id;
        AudioDeviceIOProc proc;
        void* clientData;
        bool started = false;
    };

    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t bufferChannels = 0;
    std::uint32_t bytesPerFrame = 0;
    std::chrono::microseconds interval{0};
    bool repeat = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<IOBlock> queue;
    std::vector<IOBlock> repeated;  // the blocks cycled through when repeating
    std::size_t repeatIndex = 0;
    std::vector<Proc> procs;
    std::size_t deliveredCount = 0;
    double sampleTime = 0;
    bool running = false;
    bool stopRequested = false;
    std::thread thread;
    std::atomic<std::thread::id> threadID{};
    // Threads waiting for the lock: a thread delivering as fast as it can lets them in between
    // blocks rather than starving them.
    std::atomic<int> outsiders{0};

    bool anyStarted() const {
        return std::any_of(procs.begin(), procs.end(), [](const Proc& p) { return p.started; });
    }
    std::vector<Proc>::iterator findProc(AudioDeviceIOProcID id) {
        return std::find_if(procs.begin(), procs.end(), [id](const Proc& p) { return p.id == id; });
    }
    bool hasBlock() const { return repeat ? !repeated.empty() : !queue.empty(); }
    bool onIOThread() const { return threadID.load() == std::this_thread::get_id(); }

    void letOutsidersIn(std::unique_lock<std::mutex>& lock) {
        wake.wait(lock, [this] { return outsiders.load() == 0 || stopRequested; });
    }

    void run() {
        threadID.store(std::this_thread::get_id());
        std::unique_lock lock(mutex);
        auto next = std::chrono::steady_clock::now();
        while (!stopRequested) {
            if (interval.count() > 0) {
                if (wake.wait_until(lock, next, [this] { return stopRequested; })) {
                    break;
                }
            }
            wake.wait(lock, [this] { return stopRequested || hasBlock(); });
            if (stopRequested) {
                break;
            }
            IOBlock taken;
            const IOBlock* block = nullptr;
            if (repeat) {
                block = &repeated[repeatIndex];
                repeatIndex = (repeatIndex + 1) % repeated.size();
            } else {
                taken = std::move(queue.front());
                queue.pop_front();
                block = &taken;
            }
            deliver(*block);
            ++deliveredCount;
            letOutsidersIn(lock);
            if (interval.count() > 0) {
                next = std::max(next + interval, std::chrono::steady_clock::now());
            }
        }
        threadID.store(std::thread::id());
    }

    void deliver(const IOBlock& block) {
        AudioBufferList list{};
        std::uint32_t byteSize = 0;
        switch (block.kind) {
            case IOBlock::Kind::data:
                byteSize = static_cast<std::uint32_t>(block.bytes.size());
                list.mNumberBuffers = 1;
                list.mBuffers[0] = {bufferChannels, byteSize,
                                    const_cast<void*>(static_cast<const void*>(block.bytes.data()))};
                break;
            case IOBlock::Kind::noBuffers:
                list.mNumberBuffers = 0;
                break;
            case IOBlock::Kind::nullData:
                byteSize = block.nullDataSize;
                list.mNumberBuffers = 1;
                list.mBuffers[0] = {bufferChannels, byteSize, nullptr};
                break;
        }
        const AudioTimeStamp now{sampleTime, hostTimeNow(), 1.0, 0x3};
        AudioBufferList output{};
        // Procs may stop themselves (or others) from inside; index, since the list does not change
        // while the lock is held.
        for (std::size_t i = 0; i < procs.size(); ++i) {
            if (procs[i].started) {
                procs[i].proc(device, &now, &list, &now, &output, &now, procs[i].clientData);
            }
        }
        if (bytesPerFrame > 0) {
            sampleTime += static_cast<double>(byteSize / bytesPerFrame);
        }
    }
};

// The device lock as taken by any thread but the I/O thread: it announces itself so that the I/O
// thread yields, and wakes the I/O thread again when it lets go.
class SimulatedAudioSystem::OutsideLock {
  public:
    explicit OutsideLock(DeviceIO& io) : io_(io), lock_(io.mutex, std::defer_lock) { lock(); }
    ~OutsideLock() { unlock(); }
    OutsideLock(const OutsideLock&) = delete;
    OutsideLock& operator=(const OutsideLock&) = delete;

    void lock() {
        io_.outsiders.fetch_add(1);
        lock_.lock();
        io_.outsiders.fetch_sub(1);
    }
    void unlock() {
        if (lock_.owns_lock()) {
            lock_.unlock();
            io_.wake.notify_all();
        }
    }

  private:
    DeviceIO& io_;
    std::unique_lock<std::mutex> lock_;
};

struct SimulatedAudioSystem::Device {
    SimulatedDevice info;
    DeviceScript script;
    unsigned aliveChecks = 0;
    // 'fsiz' as last set; the scripted blocks are delivered as they are all the same.
    std::optional<std::uint32_t> bufferFrameSize;
    std::shared_ptr<DeviceIO> io;
};

struct SimulatedAudioSystem::Injection {
    Operation operation;
    std::optional<AudioObjectPropertySelector> selector;
    OSStatus status;
    int remaining;
    bool stillFillData;
};

SimulatedAudioSystem::SimulatedAudioSystem() = default;

SimulatedAudioSystem::~SimulatedAudioSystem() {
    std::vector<std::shared_ptr<DeviceIO>> ios;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_) {
            ios.push_back(device->io);
        }
    }
    for (const auto& io : ios) {
        stopThread(*io);
        if (io->thread.joinable()) {
            io->thread.join();
        }
    }
}

void SimulatedAudioSystem::stopThread(DeviceIO& io) {
    if (io.onIOThread()) {
        // Called from a proc: the loop sees the request once the procs return; the thread is joined
        // by the next start, the device's destruction or the system's destructor.
        io.stopRequested = true;
        io.running = false;
        return;
    }
    std::thread finished;
    {
        OutsideLock lock(io);
        io.stopRequested = true;
        io.running = false;
        io.wake.notify_all();
        finished = std::move(io.thread);
    }
    if (finished.joinable()) {
        finished.join();
    }
}

// --- Scripting -----------------------------------------------------------------------------------

AudioObjectID SimulatedAudioSystem::addProcess(std::int32_t pid, bool isRunningOutput,
                                               std::optional<std::string> bundleID) {
    std::lock_guard lock(mutex_);
    const AudioObjectID id = nextID_++;
    processes_.push_back(std::make_unique<Process>(Process{id, pid, isRunningOutput, std::move(bundleID)}));
    return id;
}

void SimulatedAudioSystem::setProcessRunningOutput(AudioObjectID process, bool isRunningOutput) {
    std::lock_guard lock(mutex_);
    for (auto& p : processes_) {
        if (p->id == process) {
            p->isRunningOutput = isRunningOutput;
        }
    }
}

void SimulatedAudioSystem::setProcessBundleID(AudioObjectID process, std::optional<std::string> bundleID) {
    std::lock_guard lock(mutex_);
    for (auto& p : processes_) {
        if (p->id == process) {
            p->bundleID = bundleID;
        }
    }
}

void SimulatedAudioSystem::removeProcess(AudioObjectID process) {
    std::lock_guard lock(mutex_);
    for (auto& p : processes_) {
        if (p->id == process) {
            p->removed = true;
        }
    }
}

AudioObjectID SimulatedAudioSystem::makeDevice(const DeviceScript& script,
                                               std::optional<AggregateDeviceDescription> description) {
    const AudioObjectID id = nextID_++;
    auto device = std::make_unique<Device>();
    device->info.id = id;
    device->info.description = std::move(description);
    device->script = script;
    device->io = std::make_shared<DeviceIO>();
    auto& io = *device->io;
    io.device = id;
    io.bufferChannels = script.bufferChannels != 0 ? script.bufferChannels : script.format.mChannelsPerFrame;
    io.bytesPerFrame = script.format.mBytesPerFrame;
    io.interval = script.blockInterval;
    io.repeat = script.repeatBlocks;
    if (script.repeatBlocks) {
        io.repeated = script.blocks;
    } else {
        io.queue.assign(script.blocks.begin(), script.blocks.end());
    }
    devices_.push_back(std::move(device));
    return id;
}

AudioObjectID SimulatedAudioSystem::addDevice(const DeviceScript& script) {
    std::lock_guard lock(mutex_);
    return makeDevice(script, std::nullopt);
}

void SimulatedAudioSystem::setAggregateDeviceScript(const DeviceScript& script) {
    std::lock_guard lock(mutex_);
    aggregateScript_ = script;
}

void SimulatedAudioSystem::setTapFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard lock(mutex_);
    tapFormat_ = format;
}

void SimulatedAudioSystem::queueBlocks(AudioObjectID device, std::vector<IOBlock> blocks) {
    const auto io = deviceIO(device);
    if (!io) {
        return;
    }
    OutsideLock lock(*io);
    for (auto& block : blocks) {
        if (io->repeat) {
            io->repeated.push_back(std::move(block));
        } else {
            io->queue.push_back(std::move(block));
        }
    }
    io->wake.notify_all();
}

void SimulatedAudioSystem::setPropertyBytes(AudioObjectID object, AudioObjectPropertyAddress address,
                                            std::vector<std::byte> bytes) {
    std::lock_guard lock(mutex_);
    fixedProperties_[{object, address.mSelector, address.mScope, address.mElement}] = std::move(bytes);
}

// --- Injected statuses ---------------------------------------------------------------------------

void SimulatedAudioSystem::injectStatus(Operation operation, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    injections_.push_back({operation, std::nullopt, status, times, false});
}

void SimulatedAudioSystem::injectPropertyStatus(Operation operation, AudioObjectPropertySelector selector,
                                                OSStatus status, int times, bool stillFillData) {
    std::lock_guard lock(mutex_);
    injections_.push_back({operation, selector, status, times, stillFillData});
}

void SimulatedAudioSystem::clearInjectedStatuses() {
    std::lock_guard lock(mutex_);
    injections_.clear();
}

std::optional<SimulatedAudioSystem::Injection> SimulatedAudioSystem::takeInjection(
    Operation operation, std::optional<AudioObjectPropertySelector> selector) {
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
        if (it->operation != operation || (it->selector && it->selector != selector)) {
            continue;
        }
        Injection found = *it;
        if (it->remaining > 0 && --it->remaining == 0) {
            injections_.erase(it);
        }
        return found;
    }
    return std::nullopt;
}

// --- Inspection ----------------------------------------------------------------------------------

void SimulatedAudioSystem::record(SimulatedCall call) {
    calls_.push_back(std::move(call));
}

OSStatus SimulatedAudioSystem::recordLocked(SimulatedCall call) {
    std::lock_guard lock(mutex_);
    const OSStatus status = call.status;
    record(std::move(call));
    return status;
}

std::optional<OSStatus> SimulatedAudioSystem::answerInjected(SimulatedCall& call, Operation operation) {
    std::lock_guard lock(mutex_);
    const auto injected = takeInjection(operation, std::nullopt);
    if (!injected) {
        return std::nullopt;
    }
    call.status = injected->status;
    record(call);
    return call.status;
}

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
    std::vector<SimulatedTap> result;
    for (const auto& tap : taps_) {
        result.push_back(tap->info);
    }
    return result;
}

std::vector<SimulatedDevice> SimulatedAudioSystem::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<SimulatedDevice> result;
    for (const auto& device : devices_) {
        if (device->info.description) {
            result.push_back(device->info);
        }
    }
    return result;
}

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

std::optional<SimulatedDevice> SimulatedAudioSystem::device(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->info.id == id) {
            return device->info;
        }
    }
    return std::nullopt;
}

unsigned SimulatedAudioSystem::aliveChecks(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->info.id == device) {
            return d->aliveChecks;
        }
    }
    return 0;
}

std::optional<std::uint32_t> SimulatedAudioSystem::bufferFrameSize(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->info.id == device) {
            return d->bufferFrameSize;
        }
    }
    return std::nullopt;
}

std::shared_ptr<SimulatedAudioSystem::DeviceIO> SimulatedAudioSystem::deviceIO(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->info.id == device && !d->info.destroyed) {
            return d->io;
        }
    }
    return nullptr;
}

std::size_t SimulatedAudioSystem::deliveredBlocks(AudioObjectID device) const {
    const auto io = deviceIO(device);
    if (!io) {
        return 0;
    }
    OutsideLock lock(*io);
    return io->deliveredCount;
}

bool SimulatedAudioSystem::waitForDeliveredBlocks(AudioObjectID device, std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
    const auto io = deviceIO(device);
    if (!io) {
        return false;
    }
    // Polled: waking from a condition variable would take the lock without letting a thread that
    // delivers as fast as it can know that someone waits for it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            OutsideLock lock(*io);
            if (io->deliveredCount >= count) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool SimulatedAudioSystem::isRunning(AudioObjectID device) const {
    const auto io = deviceIO(device);
    if (!io) {
        return false;
    }
    OutsideLock lock(*io);
    return io->running;
}

std::size_t SimulatedAudioSystem::registeredIOProcs() const {
    std::vector<std::shared_ptr<DeviceIO>> ios;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_) {
            ios.push_back(device->io);
        }
    }
    std::size_t count = 0;
    for (const auto& io : ios) {
        OutsideLock lock(*io);
        count += io->procs.size();
    }
    return count;
}

// --- Properties ----------------------------------------------------------------------------------

OSStatus SimulatedAudioSystem::readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t qualifierDataSize, const void* qualifierData,
                                            std::uint32_t* ioDataSize, void* outData) {
    if (const auto fixed =
            fixedProperties_.find({object, address.mSelector, address.mScope, address.mElement});
        fixed != fixedProperties_.end()) {
        const auto& bytes = fixed->second;
        if (ioDataSize == nullptr || *ioDataSize < bytes.size() || (outData == nullptr && !bytes.empty())) {
            return kAudioHardwareBadPropertySizeError;
        }
        if (!bytes.empty()) {
            std::memcpy(outData, bytes.data(), bytes.size());
        }
        *ioDataSize = static_cast<std::uint32_t>(bytes.size());
        return kAudioHardwareNoError;
    }

    if (object == kAudioObjectSystemObject) {
        if (!isGlobal(address)) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (address.mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
            if (qualifierDataSize != sizeof(std::int32_t) || qualifierData == nullptr) {
                return kAudioHardwareBadPropertySizeError;
            }
            std::int32_t pid = 0;
            std::memcpy(&pid, qualifierData, sizeof(pid));
            AudioObjectID found = kAudioObjectUnknown;
            for (const auto& p : processes_) {
                if (!p->removed && p->pid == pid) {
                    found = p->id;
                    break;
                }
            }
            return writeValue(found, ioDataSize, outData);
        }
        if (address.mSelector == kAudioHardwarePropertyProcessObjectList) {
            if (ioDataSize == nullptr) {
                return kAudioHardwareBadPropertySizeError;
            }
            std::vector<AudioObjectID> ids;
            for (const auto& p : processes_) {
                if (!p->removed) {
                    ids.push_back(p->id);
                }
            }
            // Like the real thing: as many IDs as fit in the caller's buffer.
            const std::size_t fit = std::min<std::size_t>(ids.size(), *ioDataSize / sizeof(AudioObjectID));
            if (fit > 0) {
                if (outData == nullptr) {
                    return kAudioHardwareBadPropertySizeError;
                }
                std::memcpy(outData, ids.data(), fit * sizeof(AudioObjectID));
            }
            *ioDataSize = static_cast<std::uint32_t>(fit * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        return kAudioHardwareUnknownPropertyError;
    }

    for (const auto& p : processes_) {
        if (p->id != object) {
            continue;
        }
        if (p->removed) {
            return kAudioHardwareBadObjectError;
        }
        if (!isGlobal(address)) {
            return kAudioHardwareUnknownPropertyError;
        }
        switch (address.mSelector) {
            case kAudioProcessPropertyPID:
                return writeValue(p->pid, ioDataSize, outData);
            case kAudioProcessPropertyIsRunningOutput:
                return writeValue(std::uint32_t{p->isRunningOutput ? 1u : 0u}, ioDataSize, outData);
            case kAudioProcessPropertyBundleID:
                return writeString(p->bundleID, ioDataSize, outData);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    for (const auto& tap : taps_) {
        if (tap->info.id != object) {
            continue;
        }
        if (tap->info.destroyed) {
            return kAudioHardwareBadObjectError;
        }
        if (!isGlobal(address)) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (address.mSelector == kAudioTapPropertyFormat) {
            return tap->format ? writeValue(*tap->format, ioDataSize, outData)
                               : kAudioHardwareUnknownPropertyError;
        }
        if (address.mSelector == kAudioTapPropertyUID) {
            return writeString(tap->info.uid, ioDataSize, outData);
        }
        return kAudioHardwareUnknownPropertyError;
    }

    for (const auto& device : devices_) {
        if (device->info.id != object) {
            continue;
        }
        if (device->info.destroyed) {
            return kAudioHardwareBadObjectError;
        }
        if (address.mSelector == kAudioDevicePropertyDeviceIsAlive && isGlobal(address)) {
            ++device->aliveChecks;
            const auto& from = device->script.aliveFromCheck;
            const std::uint32_t alive = (from && device->aliveChecks >= *from) ? 1u : 0u;
            return writeValue(alive, ioDataSize, outData);
        }
        if (address.mSelector == kAudioDevicePropertyStreamFormat &&
            address.mScope == kAudioObjectPropertyScopeInput &&
            address.mElement == kAudioObjectPropertyElementMain) {
            return writeValue(device->script.format, ioDataSize, outData);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus SimulatedAudioSystem::propertySize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t* outDataSize) {
    if (const auto fixed =
            fixedProperties_.find({object, address.mSelector, address.mScope, address.mElement});
        fixed != fixedProperties_.end()) {
        *outDataSize = static_cast<std::uint32_t>(fixed->second.size());
        return kAudioHardwareNoError;
    }
    if (object == kAudioObjectSystemObject && isGlobal(address) &&
        address.mSelector == kAudioHardwarePropertyProcessObjectList) {
        const auto live =
            std::count_if(processes_.begin(), processes_.end(), [](const auto& p) { return !p->removed; });
        *outDataSize = static_cast<std::uint32_t>(live * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    // Every other property has a fixed size: find out whether the object answers it with a probe.
    struct {
        alignas(8) std::byte bytes[sizeof(AudioStreamBasicDescription)];
    } probe{};
    std::uint32_t size = sizeof(probe.bytes);
    const bool isString =
        address.mSelector == kAudioTapPropertyUID || address.mSelector == kAudioProcessPropertyBundleID;
    if (isString) {
        AudioString text;
        size = sizeof(text);
        const OSStatus status = readProperty(object, address, 0, nullptr, &size, &text);
        *outDataSize = size;
        return status;
    }
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
        // Asking for the size is not a liveness check.
        *outDataSize = sizeof(std::uint32_t);
        const bool known = std::any_of(devices_.begin(), devices_.end(), [object](const auto& device) {
            return device->info.id == object && !device->info.destroyed;
        });
        return known ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    }
    if (address.mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        *outDataSize = sizeof(AudioObjectID);
        return object == kAudioObjectSystemObject ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    }
    const OSStatus status = readProperty(object, address, 0, nullptr, &size, probe.bytes);
    *outDataSize = size;
    return status;
}

OSStatus SimulatedAudioSystem::AudioObjectGetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::uint32_t qualifierDataSize,
                                                          const void* qualifierData,
                                                          std::uint32_t* ioDataSize, void* outData) {
    std::lock_guard lock(mutex_);
    SimulatedCall call{Operation::getPropertyData, object, address, std::nullopt, kAudioHardwareNoError};
    if (qualifierDataSize == sizeof(std::int32_t) && qualifierData != nullptr) {
        std::int32_t qualifier = 0;
        std::memcpy(&qualifier, qualifierData, sizeof(qualifier));
        call.qualifier = qualifier;
    }
    const auto injected = takeInjection(Operation::getPropertyData, address.mSelector);
    if (injected && injected->stillFillData) {
        readProperty(object, address, qualifierDataSize, qualifierData, ioDataSize, outData);
    }
    call.status = injected
                      ? injected->status
                      : readProperty(object, address, qualifierDataSize, qualifierData, ioDataSize, outData);
    record(call);
    return call.status;
}

OSStatus SimulatedAudioSystem::AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                              const AudioObjectPropertyAddress& address,
                                                              std::uint32_t qualifierDataSize,
                                                              const void* qualifierData,
                                                              std::uint32_t* outDataSize) {
    (void)qualifierDataSize;
    (void)qualifierData;
    std::lock_guard lock(mutex_);
    SimulatedCall call{Operation::getPropertyDataSize, object, address, std::nullopt, kAudioHardwareNoError};
    if (const auto injected = takeInjection(Operation::getPropertyDataSize, address.mSelector)) {
        call.status = injected->status;
    } else if (outDataSize == nullptr) {
        call.status = kAudioHardwareBadPropertySizeError;
    } else {
        call.status = propertySize(object, address, outDataSize);
    }
    record(call);
    return call.status;
}

OSStatus SimulatedAudioSystem::AudioObjectSetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::uint32_t qualifierDataSize,
                                                          const void* qualifierData, std::uint32_t dataSize,
                                                          const void* data) {
    (void)qualifierDataSize;
    (void)qualifierData;
    std::lock_guard lock(mutex_);
    SimulatedCall call{Operation::setPropertyData, object, address, std::nullopt, kAudioHardwareNoError};
    if (const auto injected = takeInjection(Operation::setPropertyData, address.mSelector)) {
        call.status = injected->status;
        record(call);
        return call.status;
    }
    call.status = kAudioHardwareBadObjectError;
    for (auto& device : devices_) {
        if (device->info.id != object || device->info.destroyed) {
            continue;
        }
        if (address.mSelector == kAudioDevicePropertyBufferFrameSize && isGlobal(address)) {
            std::uint32_t frames = 0;
            if (dataSize != sizeof(frames) || data == nullptr) {
                call.status = kAudioHardwareBadPropertySizeError;
            } else {
                std::memcpy(&frames, data, sizeof(frames));
                call.status = frames == 0 ? kAudioHardwareIllegalOperationError : kAudioHardwareNoError;
                if (frames != 0) {
                    device->bufferFrameSize = frames;
                }
            }
        } else if (address.mSelector != kAudioAggregateDevicePropertyTapList || !isGlobal(address) ||
                   !device->info.description) {
            call.status = kAudioHardwareUnknownPropertyError;
        } else if (dataSize != sizeof(AudioStringArrayRef) || data == nullptr) {
            call.status = kAudioHardwareBadPropertySizeError;
        } else {
            AudioStringArrayRef list = nullptr;
            std::memcpy(&list, data, sizeof(list));
            const auto namesLiveTap = [this](const AudioString& uid) {
                return std::any_of(taps_.begin(), taps_.end(), [&](const auto& tap) {
                    return !tap->info.destroyed && tap->info.uid == uid.view();
                });
            };
            if (list == nullptr) {
                call.status = kAudioHardwareIllegalOperationError;
            } else if (!std::all_of(list->begin(), list->end(), namesLiveTap)) {
                call.status = kAudioHardwareBadObjectError;
            } else {
                device->info.tapUIDs.clear();
                for (const auto& uid : *list) {
                    device->info.tapUIDs.push_back(uid.str());
                }
                call.status = kAudioHardwareNoError;
            }
        }
    }
    record(call);
    return call.status;
}

// --- Taps and aggregate devices ------------------------------------------------------------------

OSStatus SimulatedAudioSystem::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                             AudioObjectID* outTapID) {
    std::lock_guard lock(mutex_);
    SimulatedCall call = plainCall(Operation::createProcessTap);
    if (const auto injected = takeInjection(Operation::createProcessTap, std::nullopt)) {
        call.status = injected->status;
    } else if (outTapID == nullptr) {
        call.status = kAudioHardwareIllegalOperationError;
    } else {
        auto tap = std::make_unique<Tap>();
        tap->info.id = nextID_++;
        tap->info.description = description;
        char uid[40];
        std::snprintf(uid, sizeof(uid), "00000000-0000-4000-8000-%012u", tap->info.id);
        tap->info.uid = uid;
        tap->format = tapFormat_ ? *tapFormat_ : float32Format(48000, description.isMono() ? 1 : 2);
        *outTapID = tap->info.id;
        call.object = tap->info.id;
        taps_.push_back(std::move(tap));
    }
    record(call);
    return call.status;
}

OSStatus SimulatedAudioSystem::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(mutex_);
    SimulatedCall call = plainCall(Operation::destroyProcessTap, tapID);
    if (const auto injected = takeInjection(Operation::destroyProcessTap, std::nullopt)) {
        call.status = injected->status;
    } else {
        call.status = kAudioHardwareBadObjectError;
        for (auto& tap : taps_) {
            if (tap->info.id == tapID && !tap->info.destroyed) {
                tap->info.destroyed = true;
                call.status = kAudioHardwareNoError;
            }
        }
    }
    record(call);
    return call.status;
}

OSStatus SimulatedAudioSystem::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
    std::lock_guard lock(mutex_);
    SimulatedCall call = plainCall(Operation::createAggregateDevice);
    const bool uidTaken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& device) {
        return !device->info.destroyed && device->info.description &&
               device->info.description->uid == description.uid;
    });
    if (const auto injected = takeInjection(Operation::createAggregateDevice, std::nullopt)) {
        call.status = injected->status;
    } else if (outDeviceID == nullptr || description.uid.empty() || uidTaken) {
        call.status = kAudioHardwareIllegalOperationError;
    } else {
        *outDeviceID = makeDevice(aggregateScript_, description);
        call.object = *outDeviceID;
    }
    record(call);
    return call.status;
}

OSStatus SimulatedAudioSystem::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    std::shared_ptr<DeviceIO> io;
    SimulatedCall call = plainCall(Operation::destroyAggregateDevice, deviceID);
    {
        std::lock_guard lock(mutex_);
        if (const auto injected = takeInjection(Operation::destroyAggregateDevice, std::nullopt)) {
            call.status = injected->status;
        } else {
            call.status = kAudioHardwareBadObjectError;
            for (auto& device : devices_) {
                if (device->info.id == deviceID && !device->info.destroyed && device->info.description) {
                    device->info.destroyed = true;
                    io = device->io;
                    call.status = kAudioHardwareNoError;
                }
            }
        }
        record(call);
    }
    if (io) {
        stopThread(*io);
    }
    return call.status;
}

// --- I/O -----------------------------------------------------------------------------------------

OSStatus SimulatedAudioSystem::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                         void* clientData, AudioDeviceIOProcID* outProcID) {
    std::shared_ptr<DeviceIO> io;
    SimulatedCall call = plainCall(Operation::createIOProcID, device);
    if (const auto injected = answerInjected(call, Operation::createIOProcID)) {
        return *injected;
    }
    io = deviceIO(device);
    if (!io) {
        call.status = kAudioHardwareBadDeviceError;
    } else if (proc == nullptr || outProcID == nullptr) {
        call.status = kAudioHardwareIllegalOperationError;
    } else {
        AudioDeviceIOProcID id = 0;
        {
            std::lock_guard lock(mutex_);
            id = nextProcID_++;
        }
        if (io->onIOThread()) {
            io->procs.push_back({id, proc, clientData});
        } else {
            OutsideLock lock(*io);
            io->procs.push_back({id, proc, clientData});
        }
        *outProcID = id;
    }
    return recordLocked(call);
}

OSStatus SimulatedAudioSystem::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    SimulatedCall call = plainCall(Operation::deviceStart, device);
    if (const auto injected = answerInjected(call, Operation::deviceStart)) {
        return *injected;
    }
    const auto io = deviceIO(device);
    if (!io) {
        call.status = kAudioHardwareBadDeviceError;
    } else if (io->onIOThread()) {
        // Restarting from inside a proc is not something this simulation offers.
        call.status = kAudioHardwareIllegalOperationError;
    } else {
        OutsideLock ioLock(*io);
        const auto proc = io->findProc(procID);
        if (proc == io->procs.end()) {
            call.status = kAudioHardwareBadObjectError;
        } else {
            proc->started = true;
            if (!io->running) {
                // A thread that stopped itself from inside a proc is joined before the next one starts.
                std::thread previous = std::move(io->thread);
                if (previous.joinable()) {
                    io->stopRequested = true;
                    io->wake.notify_all();
                    ioLock.unlock();
                    previous.join();
                    ioLock.lock();
                }
                io->stopRequested = false;
                io->running = true;
                // The device list keeps the I/O side alive until the system goes.
                io->thread = std::thread([raw = io.get()] { raw->run(); });
            }
        }
    }
    return recordLocked(call);
}

OSStatus SimulatedAudioSystem::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    SimulatedCall call = plainCall(Operation::deviceStop, device);
    if (const auto injected = answerInjected(call, Operation::deviceStop)) {
        return *injected;
    }
    const auto io = deviceIO(device);
    if (!io) {
        call.status = kAudioHardwareBadDeviceError;
    } else {
        // Taking the I/O lock waits for a running proc to return; inside a proc the thread holds it.
        std::optional<OutsideLock> ioLock;
        if (!io->onIOThread()) {
            ioLock.emplace(*io);
        }
        const auto proc = io->findProc(procID);
        if (proc == io->procs.end()) {
            call.status = kAudioHardwareBadObjectError;
        } else {
            proc->started = false;
            if (io->running && !io->anyStarted()) {
                ioLock.reset();
                stopThread(*io);
            }
        }
    }
    return recordLocked(call);
}

OSStatus SimulatedAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    SimulatedCall call = plainCall(Operation::destroyIOProcID, device);
    if (const auto injected = answerInjected(call, Operation::destroyIOProcID)) {
        return *injected;
    }
    const auto io = deviceIO(device);
    if (!io) {
        call.status = kAudioHardwareBadDeviceError;
    } else if (io->onIOThread()) {
        call.status = kAudioHardwareIllegalOperationError;
    } else {
        OutsideLock ioLock(*io);
        const auto proc = io->findProc(procID);
        if (proc == io->procs.end()) {
            call.status = kAudioHardwareBadObjectError;
        } else {
            // Destroying a started proc stops it first.
            io->procs.erase(proc);
            if (io->running && !io->anyStarted()) {
                ioLock.unlock();
                stopThread(*io);
            }
        }
    }
    return recordLocked(call);
}

}  // namespace tavrin::testing
