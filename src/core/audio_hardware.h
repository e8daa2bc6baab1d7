#pragma once

// The audio hardware interface: the only way the capture engine and the process lister reach
// audio. It keeps the operations, the 32-bit statuses (0 is success), the object IDs (0 is no
// object, 1 the system object), the four-character selectors and scopes, and the record layouts
// of the audio hardware layer. BackendAudioHardware serves it over whichever audio backend runs
// (PipeWire or PulseAudio); tests put a recording layer in front of it (SimulatedAudioSystem).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::hal {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Statuses.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCharCode("unop"));

// Objects.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Scopes and the one element used.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Selectors.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject =
    fourCharCode("id2p");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = fourCharCode("sfmt");
// The frames handed to an I/O procedure per cycle (UInt32).
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCharCode("fsiz");
// The sample rate of the stream that the device's audio becomes for its host, after any
// conversion (UInt32, Hz): the device counts the audio the host did not get (dropped, or never sent
// by the server) in frames of that stream. Its own rate until set.
constexpr AudioObjectPropertySelector kAudioDevicePropertyHostSampleRate = fourCharCode("hsrt");
// On an aggregate device that takes an input beside its tap, in the input scope: that input's name
// and UID (AudioString); unknown without one.
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
// On an aggregate device whose input's echo is removed, in the input scope: the echo canceller
// that runs ("webrtc", "speexdsp"; AudioString); unknown without one.
constexpr AudioObjectPropertySelector kAudioDevicePropertyEchoCanceller = fourCharCode("aecn");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourCharCode("tuid");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyTapList = fourCharCode("tap#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCharCode("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCharCode("pbid");

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// The stream format record: 40 bytes.
struct AudioStreamBasicDescription {
    double mSampleRate;
    std::uint32_t mFormatID;
    std::uint32_t mFormatFlags;
    std::uint32_t mBytesPerPacket;
    std::uint32_t mFramesPerPacket;
    std::uint32_t mBytesPerFrame;
    std::uint32_t mChannelsPerFrame;
    std::uint32_t mBitsPerChannel;
    std::uint32_t mReserved;

    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mSampleRate) == 0);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// Packed interleaved 32-bit float PCM (flags 0x9).
constexpr AudioStreamBasicDescription float32Format(double sampleRate, std::uint32_t channels) {
    const std::uint32_t bytesPerFrame = 4 * channels;
    return {sampleRate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            bytesPerFrame,
            1,
            bytesPerFrame,
            channels,
            32,
            0};
}

// An immutable, reference-counted text handed across the interface as 8 bytes of property data
// ('tuid', 'pbid'; 'tap#' takes a pointer to an array of them). Null means no text. Copies share
// the text; the last one releases it, so a string returned with ownership is released after use.
class AudioString {
  public:
    AudioString() = default;
    explicit AudioString(std::string_view text);
    AudioString(const AudioString& other);
    AudioString(AudioString&& other) noexcept;
    AudioString& operator=(AudioString other) noexcept;
    ~AudioString();

    bool isNull() const { return node_ == nullptr; }
    // The text; empty for a null string.
    std::string_view view() const;
    std::string str() const { return std::string(view()); }

  private:
    struct Node;
    Node* node_ = nullptr;
};
static_assert(sizeof(AudioString) == 8);

// The data of 'tap#': a pointer to the array of tap UIDs, 8 bytes.
using AudioStringArrayRef = const std::vector<AudioString>*;
static_assert(sizeof(AudioStringArrayRef) == 8);

// What a process tap listens to and how.
class CATapDescription {
  public:
    enum MuteBehavior : std::int32_t { unmuted = 0, muted = 1 };

    CATapDescription() = default;

    void setName(std::string name) { name_ = std::move(name); }
    void setProcesses(std::vector<AudioObjectID> processes) { processes_ = std::move(processes); }
    // Applications by bundle identifier: all their processes, present and future, as if listed.
    void setBundleIDs(std::vector<std::string> bundleIDs) { bundleIDs_ = std::move(bundleIDs); }
    void setMuteBehavior(std::int32_t behavior) { muteBehavior_ = behavior; }
    void setMono(bool mono) { mono_ = mono; }
    void setExclusive(bool exclusive) { exclusive_ = exclusive; }

    const std::string& name() const { return name_; }
    const std::vector<AudioObjectID>& processes() const { return processes_; }
    const std::vector<std::string>& bundleIDs() const { return bundleIDs_; }
    std::int32_t muteBehavior() const { return muteBehavior_; }
    bool isMuted() const { return muteBehavior_ == muted; }
    bool isMono() const { return mono_; }
    bool isExclusive() const { return exclusive_; }

  private:
    std::string name_;
    std::vector<AudioObjectID> processes_;
    std::vector<std::string> bundleIDs_;
    std::int32_t muteBehavior_ = unmuted;
    bool mono_ = false;
    bool exclusive_ = false;
};

// The aggregate device description: the dictionary's keys as fields.
struct AggregateDeviceDescription {
    std::string name;  // "name"
    std::string uid;   // "uid"
    // "subdevices": the input device the aggregate takes beside its tap, by UID (at most one); its
    // channel follows the tap's in each frame. The empty UID is the default input, followed as the
    // user changes it.
    std::vector<std::string> subdevices;
    // The input's echo of the speakers removed, with what the default output plays as the
    // reference (only with a subdevice).
    bool echoCancel = false;
};

// The I/O callback's records.
struct AudioBuffer {
    std::uint32_t mNumberChannels;
    std::uint32_t mDataByteSize;
    void* mData;
};

struct AudioBufferList {
    std::uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

struct AudioTimeStamp {
    double mSampleTime;
    std::uint64_t mHostTime;
    double mRateScalar;
    std::uint32_t mFlags;
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                       void* clientData);

// A registered I/O procedure; 0 is none.
using AudioDeviceIOProcID = std::uint64_t;

class AudioHardware {
  public:
    virtual ~AudioHardware() = default;

    // The caller presets *ioDataSize to its buffer's size; on success the data is filled and
    // *ioDataSize holds the bytes written.
    virtual OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::uint32_t qualifierDataSize, const void* qualifierData,
                                                std::uint32_t* ioDataSize, void* outData) = 0;
    virtual OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    std::uint32_t qualifierDataSize,
                                                    const void* qualifierData,
                                                    std::uint32_t* outDataSize) = 0;
    virtual OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::uint32_t qualifierDataSize, const void* qualifierData,
                                                std::uint32_t dataSize, const void* data) = 0;

    virtual OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                   AudioObjectID* outTapID) = 0;
    virtual OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) = 0;
    virtual OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                                        AudioObjectID* outDeviceID) = 0;
    virtual OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) = 0;

    virtual OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                               AudioDeviceIOProcID* outProcID) = 0;
    // After AudioDeviceStop returns, the procedure is not running and is not called again until
    // the next start.
    virtual OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
};

}  // namespace tavrin::hal
