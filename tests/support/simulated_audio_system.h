#pragma once

// The audio hardware interface as unit tests see it: a thin layer in front of a real
// BackendAudioHardware over the fake backend, playing scripts. The layer records every call made,
// lets a test inject a status into any call or fix the bytes of any property, and keeps the taps and
// aggregate devices made with their descriptions; process objects, taps, aggregate devices and their
// captures are the real interface's, over processes and captures the test scripts.
//
//   SimulatedAudioSystem audio;
//   audio.addProcess(1234, true, "org.example.Player");
//   audio.setAggregateDeviceScript(DeviceScript().withBlocks(sequenceBlocks(8, 1024)));
//   audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat,
//                              hal::kAudioHardwareUnspecifiedError, 2);
//   ... run the code under test against `audio` ...
//   audio.waitForDeliveredBlocks(audio.liveDevices().front().id, 8);
//   EXPECT_EQ(audio.callsTo(Operation::destroyProcessTap).size(), 1u);
//
// What a backend cannot hand over is served by the layer itself: plain devices that a test adds
// with addDevice() answer 'livn' and 'sfmt', take 'fsiz', and run I/O procs on their own I/O
// thread, in any format and with buffer lists that hold no buffers or null data, for the engine's
// robustness to what an audio system may hand it.
//
// The interface hands out object IDs from 100 upwards; plain devices take theirs from
// kFirstPlainDevice upwards.

#include <chrono>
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
#include "core/backend_audio_hardware.h"
#include "support/device_script.h"
#include "support/fake_audio_backend.h"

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

    // Adds a process that uses audio, with its 'ppid', 'piro' (1 while it plays) and 'pbid' (a null
    // string when absent), and returns its process object. One PID has one object: adding it again
    // changes what is known of it. Objects are made in the order processes are added, and 'prs#'
    // lists them in that order; 'id2p' of a PID that uses no audio fails with a bad-object status.
    hal::AudioObjectID addProcess(std::int32_t pid, bool isRunningOutput = false,
                                  std::optional<std::string> bundleID = std::nullopt);
    void setProcessRunningOutput(hal::AudioObjectID process, bool isRunningOutput);
    void setProcessBundleID(hal::AudioObjectID process, std::optional<std::string> bundleID);
    // The process stops using audio: its object's properties fail with a bad-object status, 'prs#'
    // drops it and 'id2p' no longer finds its PID.
    void removeProcess(hal::AudioObjectID process);

    static constexpr hal::AudioObjectID kFirstPlainDevice = 1'000'000;

    // Adds a plain device (not an aggregate) for code that records from a known device ID.
    hal::AudioObjectID addDevice(const DeviceScript& script);
    // How the captures of aggregate devices whose tap is set from now on behave. Only the format's
    // sample rate counts: a capture delivers 32-bit float with one channel for a mono tap, else two,
    // and hands on the data blocks only (FakeAudioCapture).
    void setAggregateDeviceScript(const DeviceScript& script);
    // An input an aggregate device can take beside its tap (FakeAudioSystem::addMicrophone): its
    // captures then carry one more channel.
    void addMicrophone(const std::string& id, const std::string& name) { system_.addMicrophone(id, name, 0); }
    // Setting a tap list from now on fails as the backend refuses the capture, with these words
    // (FakeAudioSystem::refuseCaptures).
    void refuseCaptures(std::string reason);
    // A fixed 'tfmt' for every tap; nullopt makes the read fail. Without it a tap reports 32-bit
    // float at the aggregate script's rate with one channel when mono, else two.
    void setTapFormat(std::optional<hal::AudioStreamBasicDescription> format);

    // Appends blocks to a device's queue (an aggregate device's while its tap is set); a running I/O
    // thread picks them up.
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

    // The number of 'livn' reads of a device that reached it (no injected status, no fixed bytes).
    unsigned aliveChecks(hal::AudioObjectID device) const;
    // The 'fsiz' last set on a device; nullopt when none was.
    std::optional<std::uint32_t> bufferFrameSize(hal::AudioObjectID device) const;
    // The 'hsrt' last set on a device; nullopt when none was.
    std::optional<std::uint32_t> hostSampleRate(hal::AudioObjectID device) const;

    // Blocks handed to the procs of a device so far (a block counts once its procs have returned);
    // for an aggregate device, those of the capture that its tap list opened last.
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
    struct PlainDevice;
    struct Injection;

    // Finds the injected status for a call, consuming one use of its rule.
    std::optional<Injection> takeInjection(Operation operation,
                                           std::optional<hal::AudioObjectPropertySelector> selector);
    // Records the call and returns its status.
    hal::OSStatus record(const SimulatedCall& call);
    // Records a call that has no selector: its injected status if any, else what `act` answers
    // (`act` may name the object made).
    template <typename Act>
    hal::OSStatus answer(Operation operation, hal::AudioObjectID object, Act act);
    const std::vector<std::byte>* fixedBytes(hal::AudioObjectID object,
                                             const hal::AudioObjectPropertyAddress& address) const;
    PlainDevice* plainDevice(hal::AudioObjectID id) const;
    // The I/O thread of a plain device, or of a live aggregate device's open capture.
    std::shared_ptr<BlockFeed> feedOf(hal::AudioObjectID device) const;

    hal::OSStatus readProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t* ioDataSize, void* outData);
    hal::OSStatus writeProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::uint32_t qualifierDataSize, const void* qualifierData,
                                std::uint32_t dataSize, const void* data);
    hal::OSStatus createIOProc(hal::AudioObjectID device, hal::AudioDeviceIOProc proc, void* clientData,
                               hal::AudioDeviceIOProcID* outProcID);
    hal::OSStatus startIOProc(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID);
    hal::OSStatus stopIOProc(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID);
    hal::OSStatus destroyIOProc(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID);

    FakeAudioSystem system_;
    BackendAudioHardware hardware_;  // over system_

    mutable std::mutex mutex_;
    std::map<hal::AudioObjectID, std::int32_t> processPids_;
    std::vector<SimulatedTap> taps_;
    std::vector<SimulatedDevice> devices_;  // aggregate devices
    std::map<hal::AudioDeviceIOProcID, hal::AudioObjectID> aggregateProcs_;
    std::map<hal::AudioObjectID, unsigned> aliveChecks_;
    std::map<hal::AudioObjectID, std::uint32_t> bufferFrames_;
    std::map<hal::AudioObjectID, std::uint32_t> hostRates_;
    std::vector<Injection> injections_;
    std::vector<SimulatedCall> calls_;
    std::map<std::tuple<hal::AudioObjectID, std::uint32_t, std::uint32_t, std::uint32_t>,
             std::vector<std::byte>>
        fixedProperties_;
    std::optional<std::optional<hal::AudioStreamBasicDescription>> tapFormat_;
    hal::AudioObjectID nextPlainDevice_ = kFirstPlainDevice;
    hal::AudioDeviceIOProcID nextPlainProc_ = 1'000'000;
    std::map<hal::AudioObjectID, std::unique_ptr<PlainDevice>> plainDevices_;
};

}  // namespace tavrin::testing
