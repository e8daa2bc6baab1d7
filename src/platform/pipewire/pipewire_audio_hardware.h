#pragma once

// The audio hardware interface on PipeWire. Process objects come from the registry mirror; a
// process tap is a recorded selection of streams; an aggregate device is a capture node of ours
// into which the selected streams are linked once the tap joins it; an I/O procedure receives the
// capture node's buffers on the capture loop's thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_hardware.h"
#include "platform/pipewire/system_audio_hardware.h"

namespace tavrin::pipewire {

class PipeWireGraph;
class PipeWireCaptureStream;

class PipeWireAudioHardware : public SystemAudioHardware {
  public:
    PipeWireAudioHardware();
    ~PipeWireAudioHardware() override;
    PipeWireAudioHardware(const PipeWireAudioHardware&) = delete;
    PipeWireAudioHardware& operator=(const PipeWireAudioHardware&) = delete;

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

    // The application name that the PID's audio client announced (application.name), if any.
    std::optional<std::string> clientApplicationName(pid_t pid) override;

  private:
    struct Tap {
        hal::CATapDescription description;
        std::vector<pid_t> pids;
        std::string uid;
    };
    struct Device {
        hal::AggregateDeviceDescription description;
        std::unique_ptr<PipeWireCaptureStream> stream;
        std::optional<hal::AudioObjectID> tap;
    };
    struct IOProcRegistration {
        hal::AudioObjectID device = 0;
        hal::AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        bool running = false;
    };

    // The registry mirror, connected on first use; null when no server answers.
    PipeWireGraph* graph();
    hal::AudioObjectID allocateId() { return nextId_.fetch_add(1); }
    hal::AudioStreamBasicDescription floatFormat(std::uint32_t channels) const;
    std::uint32_t channelsOf(const Device& device) const;
    void detachTap(Device& device);

    hal::OSStatus getSystemProperty(const hal::AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData);
    hal::OSStatus getProcessProperty(hal::AudioObjectID object,
                                     const hal::AudioObjectPropertyAddress& address,
                                     std::uint32_t* ioDataSize, void* outData);

    std::recursive_mutex mutex_;
    std::atomic<hal::AudioObjectID> nextId_{100};
    std::unique_ptr<PipeWireGraph> graph_;
    // When the last attempt to connect failed; unset while connected or before the first attempt.
    std::optional<std::chrono::steady_clock::time_point> connectFailedAt_;
    bool everConnected_ = false;
    std::map<hal::AudioObjectID, Tap> taps_;
    std::map<hal::AudioObjectID, Device> devices_;
    std::map<hal::AudioDeviceIOProcID, IOProcRegistration> procs_;
    hal::AudioDeviceIOProcID nextProcId_ = 1;
};

}  // namespace tavrin::pipewire
