#pragma once

// An in-memory audio system for unit tests: it serves the audio hardware interface from objects and
// properties that each test scripts, lets a test inject a status into any call, records every call
// made, keeps the taps and aggregate devices it was asked to make with their descriptions, and runs
// one I/O thread per started device that delivers scripted blocks to the registered I/O procs.
//
//   SimulatedAudioSystem audio;
//   audio.addProcess(1234, true, "org.example.Player");
//   audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat,
//                              hal::kAudioHardwareUnspecifiedError, 2);
//   const auto device = audio.addDevice(DeviceScript().withFormat(float32Format(48000, 2))
//                                           .withBlocks({IOBlock::floats({0.1f, 0.2f})}));
//   ... run the code under test against `audio` ...
//   audio.waitForDeliveredBlocks(device, 1);
//   EXPECT_EQ(audio.callsTo(Operation::destroyProcessTap).size(), 1u);
//
// Object IDs are handed out from 100 upwards in the order objects are made, so they never collide
// with the system object (1) or "no object" (0).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/audio_hardware.h"

namespace tavrin::testing {

// The interface's operations, as they appear in the call record and in injected statuses.
enum class Operation {
    getPropertyData,
    getPropertyDataSize,
    setPropertyData,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProcID,
    deviceStart,
    deviceStop,
    destroyIOProcID,
};

// The operation's name as the interface spells it ("AudioHardwareDestroyProcessTap").
const char* operationName(Operation operation);

using hal::float32Format;
// Packed interleaved 16-bit signed integer PCM (flags 0xC).
hal::AudioStreamBasicDescription int16Format(double sampleRate, std::uint32_t channels);

// One call made through the interface, with the status it returned.
struct SimulatedCall {
    Operation operation;
    // The object the call addressed: the property's object, the device, or the tap or device being
    // destroyed; for the create calls, the object made (0 when creation failed).
    hal::AudioObjectID object = hal::kAudioObjectUnknown;
    // Property calls only.
    std::optional<hal::AudioObjectPropertyAddress> address;
    // Property calls with a 4-byte qualifier ('id2p' takes a PID).
    std::optional<std::int32_t> qualifier;
    hal::OSStatus status = hal::kAudioHardwareNoError;

    // "AudioObjectGetPropertyData(1, 'id2p', 'glob', qualifier 1234) -> 0", for failure messages.
    std::string describe() const;
};

// One block the I/O thread hands to the I/O procs as their input buffer list.
struct IOBlock {
    enum class Kind {
        data,       // one buffer holding `bytes`
        noBuffers,  // a buffer list with no buffers
        nullData,   // one buffer with a null data pointer and `nullDataSize` as its byte size
    };
    Kind kind = Kind::data;
    std::vector<std::byte> bytes;
    std::uint32_t nullDataSize = 0;

    static IOBlock of(std::vector<std::byte> bytes);
    // The samples' bytes in the machine's (little-endian) order.
    static IOBlock floats(const std::vector<float>& samples);
    static IOBlock int16s(const std::vector<std::int16_t>& samples);
    // `size` bytes counting up from `first` (wrapping at 256), easy to check for loss or reordering.
    static IOBlock sequence(std::size_t size, std::uint8_t first = 0);
    static IOBlock noBuffers();
    static IOBlock nullData(std::uint32_t byteSize);
};

// `count` sequence blocks of `size` bytes each.
std::vector<IOBlock> sequenceBlocks(std::size_t count, std::size_t size);
// Whether `bytes` count up from 0, wrapping at 256: what sequence blocks of a multiple of 256 bytes
// add up to when nothing is lost or reordered.
bool isCountingSequence(const std::vector<std::uint8_t>& bytes);

// How a device answers and what it delivers.
struct DeviceScript {
    // 'sfmt' in the input scope.
    hal::AudioStreamBasicDescription format = float32Format(48000, 2);
    // The 'livn' read that first answers 1: 1 is alive at once, 5 alive at the fifth check;
    // nullopt never turns alive (every read answers 0).
    std::optional<unsigned> aliveFromCheck = 1u;
    // Delivered in order, one per I/O cycle, while an I/O proc is started.
    std::vector<IOBlock> blocks;
    // Pause between blocks; zero delivers as fast as the procs return.
    std::chrono::microseconds blockInterval{0};
    // Start again from the first block after the last one (forever, until stopped).
    bool repeatBlocks = false;
    // mNumberChannels of the delivered buffer; 0 takes the format's channel count.
    std::uint32_t bufferChannels = 0;

    // Chainable setters: DeviceScript().withFormat(int16Format(16000, 1)).withBlocks({...}).
    DeviceScript& withFormat(const hal::AudioStreamBasicDescription& value) {
        format = value;
        return *this;
    }
    DeviceScript& aliveFrom(unsigned check) {
        aliveFromCheck = check;
        return *this;
    }
    DeviceScript& neverAlive() {
        aliveFromCheck.reset();
        return *this;
    }
    DeviceScript& withBlocks(std::vector<IOBlock> value) {
        blocks = std::move(value);
        return *this;
    }
    DeviceScript& pacedAt(std::chrono::microseconds interval) {
        blockInterval = interval;
        return *this;
    }
    DeviceScript& repeating() {
        repeatBlocks = true;
        return *this;
    }
    DeviceScript& withBufferChannels(std::uint32_t channels) {
        bufferChannels = channels;
        return *this;
    }
};

// A process tap made through AudioHardwareCreateProcessTap.
struct SimulatedTap {
    hal::AudioObjectID id = hal::kAudioObjectUnknown;
    hal::CATapDescription description;
    std::string uid;  // 'tuid'
    bool destroyed = false;
};

// A device: added by a test or made through AudioHardwareCreateAggregateDevice.
struct SimulatedDevice {
    hal::AudioObjectID id = hal::kAudioObjectUnknown;
    // Present for aggregate devices.
    std::optional<hal::AggregateDeviceDescription> description;
    // The UIDs last set through 'tap#', in the order given; a UID that names no live tap is refused
    // with a bad-object status.
    std::vector<std::string> tapUIDs;
    bool destroyed = false;
};

class SimulatedAudioSystem : public hal::AudioHardware {
  public:
    // Every matching call, until the rule is cleared.
    static constexpr int kEveryCall = -1;

    SimulatedAudioSystem();
    // Stops every I/O thread still running.
    ~SimulatedAudioSystem() override;
    SimulatedAudioSystem(const SimulatedAudioSystem&) = delete;
    SimulatedAudioSystem& operator=(const SimulatedAudioSystem&) = delete;

    // --- Scripting -----------------------------------------------------------------------------

    // Adds a process object with its 'ppid', 'piro' (1 while it plays) and 'pbid' (a null string
    // when absent). 'prs#' lists process objects in the order they were added, and 'id2p' finds the
    // first live one with the PID (a PID without one answers status 0 and object 0).
    hal::AudioObjectID addProcess(std::int32_t pid, bool isRunningOutput = false,
                                  std::optional<std::string> bundleID = std::nullopt);
    void setProcessRunningOutput(hal::AudioObjectID process, bool isRunningOutput);
    void setProcessBundleID(hal::AudioObjectID process, std::optional<std::string> bundleID);
    // The process object disappears: its properties fail with a bad-object status, 'prs#' drops it
    // and 'id2p' no longer finds its PID.
    void removeProcess(hal::AudioObjectID process);

    // Adds a plain device (not an aggregate) for code that records from a known device ID.
    hal::AudioObjectID addDevice(const DeviceScript& script);
    // How devices made through AudioHardwareCreateAggregateDevice behave from now on.
    void setAggregateDeviceScript(const DeviceScript& script);
    // 'tfmt' of taps made from now on; nullopt makes the read fail. By default a tap reports
    // 32-bit float at 48000 Hz with one channel when mono, else two.
    void setTapFormat(std::optional<hal::AudioStreamBasicDescription> format);

    // Appends blocks to a device's queue; a running I/O thread picks them up.
    void queueBlocks(hal::AudioObjectID device, std::vector<IOBlock> blocks);

    // A fixed answer for one property that wins over the built-in behaviour: reads copy `bytes`
    // (the caller's size must hold them). Works on any object ID, known or not.
    void setPropertyBytes(hal::AudioObjectID object, hal::AudioObjectPropertyAddress address,
                          std::vector<std::byte> bytes);
    template <typename T>
    void setPropertyValue(hal::AudioObjectID object, hal::AudioObjectPropertyAddress address,
                          const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::vector<std::byte> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        setPropertyBytes(object, address, std::move(bytes));
    }

    // --- Injected statuses ---------------------------------------------------------------------

    // The next `times` calls of `operation` (every call with kEveryCall) return `status`. A call
    // with an injected status has no effect, unless `stillFillData` is set on a property read:
    // then the data is filled as usual and the status is returned all the same.
    void injectStatus(Operation operation, hal::OSStatus status, int times = kEveryCall);
    // The same, for property calls with one selector only.
    void injectPropertyStatus(Operation operation, hal::AudioObjectPropertySelector selector,
                              hal::OSStatus status, int times = kEveryCall, bool stillFillData = false);
    void clearInjectedStatuses();

    // --- Inspection ----------------------------------------------------------------------------

    std::vector<SimulatedCall> calls() const;
    std::vector<SimulatedCall> callsTo(Operation operation) const;
    // The operations of the calls made, in order (handy for checking teardown order).
    std::vector<Operation> operations() const;
    void clearCalls();

    // Every tap and device made through the interface, destroyed ones included, in creation order.
    std::vector<SimulatedTap> taps() const;
    std::vector<SimulatedDevice> devices() const;
    std::vector<SimulatedTap> liveTaps() const;
    std::vector<SimulatedDevice> liveDevices() const;
    // Added and made devices alike; nullopt for an unknown ID.
    std::optional<SimulatedDevice> device(hal::AudioObjectID id) const;

    // The number of 'livn' reads made on a device so far.
    unsigned aliveChecks(hal::AudioObjectID device) const;
    // The 'fsiz' last set on a device; nullopt when none was.
    std::optional<std::uint32_t> bufferFrameSize(hal::AudioObjectID device) const;

    // Blocks handed to the procs of a device so far (a block counts once its procs have returned).
    std::size_t deliveredBlocks(hal::AudioObjectID device) const;
    // Waits until at least `count` blocks were delivered; false on timeout.
    bool waitForDeliveredBlocks(hal::AudioObjectID device, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // True while the device's I/O thread runs (some proc started).
    bool isRunning(hal::AudioObjectID device) const;
    // I/O procs registered and not destroyed, over all devices.
    std::size_t registeredIOProcs() const;

    // --- hal::AudioHardware --------------------------------------------------------------------

    hal::OSStatus AudioObjectGetPropertyData(hal::AudioObjectID object,
                                             const hal::AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierDataSize, const void* qualifierData,
                                             std::uint32_t* ioDataSize, void* outData) override;
    hal::OSStatus AudioObjectGetPropertyDataSize(hal::AudioObjectID object,
                                                 const hal::AudioObjectPropertyAddress& address,
                                                 std::uint32_t qualifierDataSize, const void* qualifierData,
                                                 std::uint32_t* outDataSize) override;
    hal::OSStatus AudioObjectSetPropertyData(hal::AudioObjectID object,
                                             const hal::AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierDataSize, const void* qualifierData,
                                             std::uint32_t dataSize, const void* data) override;
    hal::OSStatus AudioHardwareCreateProcessTap(const hal::CATapDescription& description,
                                                hal::AudioObjectID* outTapID) override;
    hal::OSStatus AudioHardwareDestroyProcessTap(hal::AudioObjectID tapID) override;
    hal::OSStatus AudioHardwareCreateAggregateDevice(const hal::AggregateDeviceDescription& description,
                                                     hal::AudioObjectID* outDeviceID) override;
    hal::OSStatus AudioHardwareDestroyAggregateDevice(hal::AudioObjectID deviceID) override;
    hal::OSStatus AudioDeviceCreateIOProcID(hal::AudioObjectID device, hal::AudioDeviceIOProc proc,
                                            void* clientData, hal::AudioDeviceIOProcID* outProcID) override;
    hal::OSStatus AudioDeviceStart(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID) override;
    hal::OSStatus AudioDeviceStop(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID) override;
    hal::OSStatus AudioDeviceDestroyIOProcID(hal::AudioObjectID device,
                                             hal::AudioDeviceIOProcID procID) override;

  private:
    struct Process;
    struct Tap;
    struct Device;
    struct DeviceIO;
    class OutsideLock;
    struct Injection;

    // Finds the injected status for a call, consuming one use of its rule.
    std::optional<Injection> takeInjection(Operation operation,
                                           std::optional<hal::AudioObjectPropertySelector> selector);
    void record(SimulatedCall call);  // with mutex_ held
    // The same for calls that do not hold mutex_; returns the call's status.
    hal::OSStatus recordLocked(SimulatedCall call);
    // An injected status for `operation`, recorded as the call's answer (takes mutex_).
    std::optional<hal::OSStatus> answerInjected(SimulatedCall& call, Operation operation);
    hal::OSStatus readProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t* ioDataSize, void* outData);
    hal::OSStatus propertySize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                               std::uint32_t* outDataSize);
    hal::AudioObjectID makeDevice(const DeviceScript& script,
                                  std::optional<hal::AggregateDeviceDescription> description);
    std::shared_ptr<DeviceIO> deviceIO(hal::AudioObjectID device) const;
    // Stops a device's I/O thread and waits for it, unless called from that thread.
    static void stopThread(DeviceIO& io);

    mutable std::mutex mutex_;
    hal::AudioObjectID nextID_ = 100;
    hal::AudioDeviceIOProcID nextProcID_ = 1;
    std::vector<std::unique_ptr<Process>> processes_;
    std::vector<std::unique_ptr<Tap>> taps_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Injection> injections_;
    std::vector<SimulatedCall> calls_;
    std::map<std::tuple<hal::AudioObjectID, std::uint32_t, std::uint32_t, std::uint32_t>,
             std::vector<std::byte>>
        fixedProperties_;
    DeviceScript aggregateScript_;
    std::optional<std::optional<hal::AudioStreamBasicDescription>> tapFormat_;
};

}  // namespace tavrin::testing
