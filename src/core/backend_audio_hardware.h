#pragma once

// The audio hardware interface over any audio backend: the object IDs, the property selectors and
// their size checks, process taps, aggregate devices and I/O procedures are kept here once, and a
// backend only lists processes and captures selections of them.
//
// A process object is a PID the backend lists; its ID stays while the backend keeps listing it. A
// process tap is a recorded selection. An aggregate device becomes a capture once a tap is set on
// it; setting an empty tap list (or destroying the tap or the device) closes the capture. I/O
// procedures get the capture's buffers on the backend's thread.
//
// The backend's questions (connect, list, describe, open a capture) are asked one at a time under
// `backendMutex_`, and each may wait for the audio server up to its time-out. Starting, stopping and
// closing captures go one at a time under `controlMutex_`. The tables of objects are under `mutex_`,
// which is held only for their bookkeeping: never across a wait for the server, a capture's stop or
// close, nor while an I/O procedure runs. So a server that answers slowly, or a procedure that
// blocks, holds up no read of a device's state and no stop.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_backend.h"
#include "core/audio_hardware.h"

namespace tavrin {

class BackendAudioHardware : public hal::AudioHardware {
  public:
    explicit BackendAudioHardware(std::unique_ptr<AudioBackend> backend);
    ~BackendAudioHardware() override;
    BackendAudioHardware(const BackendAudioHardware&) = delete;
    BackendAudioHardware& operator=(const BackendAudioHardware&) = delete;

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

    // The application name that the PID's audio client announced, if any.
    std::optional<std::string> clientApplicationName(pid_t pid);
    // The audio clients that no process could be told for (see AudioBackend); none when the
    // server cannot be asked.
    std::vector<BackendProcess> clientsWithoutProcess();
    // The input devices a capture can take as its microphone.
    Expected<std::vector<BackendMicrophone>, Error> microphones();
    // Tells the captures opened from now on which application a process belongs to, for taps that
    // name applications.
    void setApplicationResolver(ApplicationResolver resolver);
    // Tells the captures opened from now on which processes count as listed beside a tap's own (the
    // host's family, which an exclusive tap leaves out).
    void setAlsoListed(ProcessMatcher matcher);
    // How long a capture that lost its server waits for one to answer, then opens again and goes
    // on (see ReconnectingCapture); zero, the default, ends it with the server.
    void setServerWait(std::chrono::milliseconds wait);

  private:
    struct Tap {
        hal::CATapDescription description;
        std::vector<pid_t> pids;
        std::string uid;
    };
    // Where a running capture's buffers go: read on the backend's thread between start and stop.
    struct Delivery {
        hal::AudioObjectID device = 0;
        hal::AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
    };
    struct Device {
        hal::AggregateDeviceDescription description;
        std::optional<hal::AudioObjectID> tap;
        // Shared with a stop or a close in progress, which runs outside `mutex_`.
        std::shared_ptr<BackendCapture> capture;
        std::optional<std::uint32_t> bufferFrames;  // set before the capture opened
        std::optional<std::uint32_t> hostRate;      // the same
        // Shared with the device's capture while it closes: its thread reads it until then.
        std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    };
    // A capture taken out of the tables, with the delivery its thread reads: the capture goes
    // first. Released outside `mutex_`, where the capture's close may wait for the server.
    struct Closing {
        std::shared_ptr<Delivery> delivery;
        std::shared_ptr<BackendCapture> capture;
    };
    struct IOProcRegistration {
        hal::AudioObjectID device = 0;
        hal::AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        bool running = false;
    };

    struct Registered {
        Device& device;
        IOProcRegistration& registration;
    };
    // The device and an I/O procedure registered on it; none when the procedure is not one of its.
    std::optional<Registered> registered(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID);

    static void deliver(void* context, const float* samples, std::uint32_t frames, std::uint32_t channels);

    hal::AudioObjectID allocateId() { return nextId_++; }
    // The process object of a PID the backend lists, made on first sight.
    hal::AudioObjectID processObject(pid_t pid);
    std::optional<pid_t> pidOfProcessObject(hal::AudioObjectID object) const;
    hal::AudioStreamBasicDescription floatFormat(std::uint32_t channels) const;
    // The tap's channels, and one more for the input the device takes beside it.
    std::uint32_t channelsOf(const Device& device) const;
    // The input the device takes beside its tap (its description's subdevice), if any.
    static std::optional<MicrophoneRequest> microphoneOf(const Device& device);
    // Takes the device's capture out, to be closed once `mutex_` is let go. Under `mutex_`.
    Closing detachTap(Device& device);
    // Stops the procedure if it runs (outside `mutex_`), and removes it when `destroy` is set.
    hal::OSStatus stopProcedure(hal::AudioObjectID device, hal::AudioDeviceIOProcID procID, bool destroy);
    hal::OSStatus setTapList(hal::AudioObjectID deviceID, std::uint32_t dataSize, const void* data);
    // Opens a capture of `request` again after its server was lost: connects first, and fails
    // when the server that answers runs at another rate than `rate`, which the host reads.
    Expected<std::unique_ptr<BackendCapture>, Error> reopen(const CaptureRequest& request,
                                                            std::uint32_t rate);

    hal::OSStatus getSystemProperty(const hal::AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData);
    hal::OSStatus getProcessProperty(hal::AudioObjectID object,
                                     const hal::AudioObjectPropertyAddress& address,
                                     std::uint32_t* ioDataSize, void* outData);

    std::unique_ptr<AudioBackend> backend_;  // outlives every capture it opened
    // Taken before `mutex_` when both are needed, never the other way round.
    std::mutex backendMutex_;
    // Serialises starting, stopping and closing captures: held while a stop waits for a running
    // procedure, so that a start cannot slip in between. Taken before `mutex_`; property reads never
    // take it.
    std::mutex controlMutex_;
    std::mutex mutex_;
    ApplicationResolver applicationOf_;
    ProcessMatcher alsoListed_;
    std::chrono::milliseconds serverWait_{0};
    hal::AudioObjectID nextId_ = 100;
    std::map<pid_t, hal::AudioObjectID> processObjects_;
    std::map<hal::AudioObjectID, Tap> taps_;
    std::map<hal::AudioObjectID, Device> devices_;
    std::map<hal::AudioDeviceIOProcID, IOProcRegistration> procs_;
    hal::AudioDeviceIOProcID nextProcId_ = 1;
};

}  // namespace tavrin
