// The PipeWire backend on a private session with real players, through the audio hardware
// interface as the engine uses it: what the backend conformance suite does not hold every backend
// to (the process objects' lifetime, mono and stereo, buffer sizes, a procedure that blocks, what a
// muted capture leaves in the session manager's metadata, a missing server).

#include "cli/system_audio_hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/backend_audio_hardware.h"
#include "platform/pipewire/pipewire_backend.h"
#include "platform/pipewire/stream_target_guard.h"
#include "support/audio_session.h"
#include "support/audio_session_suite.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

// A muted capture starts the stream target guard from tavrin's executable: this one has no guard mode.
[[maybe_unused]] const bool kGuardFromTavrin = [] {
    // Runs during static initialization, so the guard's path is set before any fixture builds its
    // hardware. The bool exists only to give the lambda something to initialize, hence
    // maybe_unused.
    pipewire::setStreamTargetGuardExecutable(TAVRIN_BINARY);
    return true;
}();

using namespace hal;
using namespace std::chrono_literals;
using testing::AudioSession;

// The element is fixed to the main one. The scope defaults to global, which suits every query here
// except the stream format, which is asked for in the input scope.
constexpr AudioObjectPropertyAddress address(
    AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// What an I/O procedure received.
struct Received {
    // The I/O procedure appends under this lock while the test clears and takes, so neither sees a
    // half-grown vector.
    std::mutex mutex;
    std::vector<float> samples;
    // Taken from the latest call. Unlike samples and callFrames, channels and calls are left alone
    // by clear(), so they describe the whole capture and not just the last stretch collected.
    std::uint32_t channels = 0;
    int calls = 0;
    std::vector<std::uint32_t> callFrames;  // frames per call, in order

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* clientData) {
        auto* self = static_cast<Received*>(clientData);
        std::lock_guard lock(self->mutex);
        // Only the first buffer is read, as the channels come interleaved in it. The byte size
        // therefore counts the floats of all channels together: a stereo buffer of 38400 bytes
        // gives 9600 samples.
        const AudioBuffer& buffer = input->mBuffers[0];
        const auto* data = static_cast<const float*>(buffer.mData);
        self->samples.insert(self->samples.end(), data, data + buffer.mDataByteSize / sizeof(float));
        self->channels = buffer.mNumberChannels;
        ++self->calls;
        // Bytes to frames: 38400 bytes are 9600 floats, which on two channels are 4800 frames. The
        // max keeps a channel count of zero from dividing by zero.
        self->callFrames.push_back(buffer.mDataByteSize / static_cast<std::uint32_t>(sizeof(float)) /
                                   std::max<std::uint32_t>(buffer.mNumberChannels, 1));
        return 0;
    }
    void clear() {
        std::lock_guard lock(mutex);
        samples.clear();
        callFrames.clear();
    }
    std::vector<float> take() {
        // Moves the samples out instead of copying them while the procedure waits for the lock.
        // callFrames stays as it is; collect() clears both before it records again.
        std::lock_guard lock(mutex);
        return std::move(samples);
    }
};

class PipeWireBackendTest : public testing::AudioSessionSuite {
  protected:
    void SetUp() override {
        AudioSessionSuite::SetUp();
        // A fatal failure in the base's SetUp only returns from that function, not from this one.
        // Without the check, the hardware would be built after the session had already failed.
        if (!HasFatalFailure()) {
            hardware_ = makeSystemAudioHardware();
        }
    }

    AudioObjectID processObject(pid_t pid) {
        // A player shows up in the graph some time after its process starts, so the translation is
        // retried every 50 ms for about 2 s. Success with object 0 means that the PID is not known
        // yet and counts as a miss; 0 is also what the caller gets when time runs out.
        for (int attempt = 0; attempt < 40; ++attempt) {
            AudioObjectID object = 0;
            std::uint32_t size = sizeof(object);
            if (hardware_->AudioObjectGetPropertyData(
                    kAudioObjectSystemObject, address(kAudioHardwarePropertyTranslatePIDToProcessObject),
                    sizeof(pid), &pid, &size, &object) == 0 &&
                object != 0) {
                return object;
            }
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // Tap, device, tap list, I/O procedure, started: the capture road of the engine.
    AudioObjectID startCapture(const CATapDescription& description, Received& received,
                               std::optional<std::uint32_t> bufferFrames = std::nullopt) {
        // The checks in here are EXPECT, since ASSERT cannot be used in a function that returns a
        // value. A failed step is recorded and the later steps still run, so a single cause can
        // show up as several failures.
        AudioObjectID tap = 0;
        EXPECT_EQ(hardware_->AudioHardwareCreateProcessTap(description, &tap), 0);
        AggregateDeviceDescription deviceDescription{"tavrin-aggregate-device", "0a1b2c3d-test", {}};
        AudioObjectID device = 0;
        EXPECT_EQ(hardware_->AudioHardwareCreateAggregateDevice(deviceDescription, &device), 0);
        // The device's tap list names taps by their UID, not by object ID, so the UID has to be
        // read back from the new tap first.
        AudioString uid;
        std::uint32_t size = sizeof(uid);
        EXPECT_EQ(hardware_->AudioObjectGetPropertyData(tap, address(kAudioTapPropertyUID), 0, nullptr, &size,
                                                        &uid),
                  0);
        const std::vector<AudioString> taps{uid};
        // The property's value is the reference to the array, not the strings themselves, which is
        // why sizeof(list) is passed. `taps` has to stay alive through the call.
        AudioStringArrayRef list = &taps;
        EXPECT_EQ(hardware_->AudioObjectSetPropertyData(device, address(kAudioAggregateDevicePropertyTapList),
                                                        0, nullptr, sizeof(list), &list),
                  0);
        std::uint32_t alive = 0;
        // Waits up to about 2 s for the device to come alive before it is configured and started.
        // The size is set again on each attempt because the call may write to it.
        for (int attempt = 0; attempt < 40 && alive != 1; ++attempt) {
            size = sizeof(alive);
            hardware_->AudioObjectGetPropertyData(device, address(kAudioDevicePropertyDeviceIsAlive), 0,
                                                  nullptr, &size, &alive);
            if (alive != 1) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_EQ(alive, 1u);
        // Set before the procedure exists, so that the very first call already has the requested
        // size; the buffer size test compares calls from index 0 on.
        if (bufferFrames) {
            EXPECT_EQ(
                hardware_->AudioObjectSetPropertyData(device, address(kAudioDevicePropertyBufferFrameSize), 0,
                                                      nullptr, sizeof(*bufferFrames), &*bufferFrames),
                0);
        }
        // The procedure gets the address of `received` as its client data, so that object must
        // outlive the capture, until stopCapture() or the end of the hardware.
        EXPECT_EQ(hardware_->AudioDeviceCreateIOProcID(device, &Received::proc, &received, &proc_), 0);
        EXPECT_EQ(hardware_->AudioDeviceStart(device, proc_), 0);
        tap_ = tap;
        device_ = device;
        return device;
    }

    // Undoes startCapture() from the running end back: the procedure is stopped and destroyed
    // before the tap and the device go. It works on the handles of the latest startCapture(), so a
    // second capture must not be started before the first is stopped.
    void stopCapture() {
        hardware_->AudioDeviceStop(device_, proc_);
        hardware_->AudioDeviceDestroyIOProcID(device_, proc_);
        hardware_->AudioHardwareDestroyProcessTap(tap_);
        hardware_->AudioHardwareDestroyAggregateDevice(device_);
    }

    static std::vector<float> collect(Received& received, std::chrono::milliseconds duration) {
        // What arrives while the links form is thrown away by the clear(), so silence or a partial
        // start does not lower the measured tone. At 48000 Hz, a mono stretch of 600 ms then
        // yields about 28800 samples.
        std::this_thread::sleep_for(300ms);  // links settle
        received.clear();
        std::this_thread::sleep_for(duration);
        return received.take();
    }

    // Declared before the hardware, so that a test that ends early stops the hardware before the
    // object its I/O procedure writes to goes away.
    Received received_;
    std::unique_ptr<AudioHardware> hardware_;
    // Handles of the latest startCapture(), kept for stopCapture().
    AudioObjectID tap_ = 0;
    AudioObjectID device_ = 0;
    AudioDeviceIOProcID proc_ = 0;
};

// With `exclusive` set, the list names the processes to leave out, so an empty list captures every
// player, including those that start later. Without it, only the listed processes are captured.
CATapDescription tapOf(std::vector<AudioObjectID> processes, bool exclusive, bool mono) {
    CATapDescription description;
    description.setName("tavrin tap");
    description.setProcesses(std::move(processes));
    description.setMono(mono);
    description.setExclusive(exclusive);
    return description;
}

TEST_F(PipeWireBackendTest, APlayerIsAProcessObjectWithItsPidAndPlayingState) {
    auto player = session_->play(440);
    const AudioObjectID object = processObject(player->pid());
    ASSERT_NE(object, 0u);

    std::uint32_t size = 0;
    ASSERT_EQ(
        hardware_->AudioObjectGetPropertyDataSize(
            kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), 0, nullptr, &size),
        0);
    // The first call gave the size in bytes, from which the number of objects follows; the second
    // call fills the vector.
    std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
    ASSERT_EQ(hardware_->AudioObjectGetPropertyData(kAudioObjectSystemObject,
                                                    address(kAudioHardwarePropertyProcessObjectList), 0,
                                                    nullptr, &size, objects.data()),
              0);
    EXPECT_NE(std::find(objects.begin(), objects.end(), object), objects.end());

    pid_t pid = 0;
    size = sizeof(pid);
    ASSERT_EQ(hardware_->AudioObjectGetPropertyData(object, address(kAudioProcessPropertyPID), 0, nullptr,
                                                    &size, &pid),
              0);
    EXPECT_EQ(pid, player->pid());

    std::uint32_t running = 0;
    // The process object can exist before its stream plays, so the state is polled and not
    // expected at once.
    for (int attempt = 0; attempt < 40 && running != 1; ++attempt) {
        size = sizeof(running);
        hardware_->AudioObjectGetPropertyData(object, address(kAudioProcessPropertyIsRunningOutput), 0,
                                              nullptr, &size, &running);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(running, 1u);

    // Starts with a value, so that a null string afterwards proves the call wrote the answer and
    // did not just leave the variable untouched.
    AudioString bundle("preset");
    size = sizeof(bundle);
    ASSERT_EQ(hardware_->AudioObjectGetPropertyData(object, address(kAudioProcessPropertyBundleID), 0,
                                                    nullptr, &size, &bundle),
              0);
    EXPECT_TRUE(bundle.isNull());  // pw-play carries no application ID

    // Ends the player. From then on the old object ID has to become invalid: the loop waits for
    // the property read to fail and ignores the PID it might still return.
    player.reset();
    pid = 0;
    size = sizeof(pid);
    bool gone = false;
    for (int attempt = 0; attempt < 40 && !gone; ++attempt) {
        gone = hardware_->AudioObjectGetPropertyData(object, address(kAudioProcessPropertyPID), 0, nullptr,
                                                     &size, &pid) != 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the process object outlived the player's streams";
}

TEST_F(PipeWireBackendTest, MonoIsAMixdownThatKeepsAFullScaleToneUnclipped) {
    // The tone is at full scale on both channels. Adding them would peak at 2.0 and clip, and
    // taking half of one would give 0.5; only a mixdown that averages stays between the 0.95 and
    // 1.0001 checked below, where the last digit allows for rounding.
    auto player = session_->play(440, 1.0);
    ASSERT_NE(processObject(player->pid()), 0u);
    Received& received = received_;
    const AudioObjectID device = startCapture(tapOf({}, true, true), received);

    AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof(format);
    ASSERT_EQ(hardware_->AudioObjectGetPropertyData(
                  device, address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput), 0,
                  nullptr, &size, &format),
              0);
    EXPECT_EQ(format.mChannelsPerFrame, 1u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    EXPECT_EQ(format.mSampleRate, 48000.0);

    const std::vector<float> samples = collect(received, 600ms);
    stopCapture();
    // A quarter of a second, 12000 samples, out of the 600 ms asked for. This leaves room for a
    // slow machine while still giving the tone measurement enough to work on.
    ASSERT_GT(samples.size(), 48000u / 4);
    EXPECT_EQ(received.channels, 1u);
    EXPECT_GT(testing::peak(samples), 0.95);
    EXPECT_LE(testing::peak(samples), 1.0001);
    EXPECT_GT(testing::toneLevel(samples, 48000, 440), 0.9);
}

// A device buffer of N frames: the procedure is handed N frames per cycle (in calls of at most
// 8192), whatever the graph's quantum, so an engine that cuts chunks of N frames gets each chunk in
// one cycle.
TEST_F(PipeWireBackendTest, HandsOnWholeDeviceBuffersOfTheSizeSet) {
    struct Case {
        std::uint32_t frames;
        std::vector<std::uint32_t> cycle;  // the calls that make one buffer
    };
    // 4800 and 1000 frames fit in one call. 9600 is over the limit of 8192, so it comes as 8192
    // and then the remaining 1408.
    const Case cases[] = {{4800, {4800}}, {9600, {8192, 1408}}, {1000, {1000}}};
    auto player = session_->play(440, 0.5);
    ASSERT_NE(processObject(player->pid()), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        // A new object for each case, so call 0 is the first call of this capture and sizes from
        // the previous case cannot mix in.
        Received received;
        const AudioObjectID device = startCapture(tapOf({}, true, true), received, c.frames);
        std::uint32_t frames = 0;
        std::uint32_t size = sizeof(frames);
        EXPECT_EQ(hardware_->AudioObjectGetPropertyData(device, address(kAudioDevicePropertyBufferFrameSize),
                                                        0, nullptr, &size, &frames),
                  0);
        EXPECT_EQ(frames, c.frames);
        // 700 ms are 33600 frames at 48000 Hz: seven buffers of 4800 or three whole ones of 9600,
        // enough for the two full cycles required below.
        std::this_thread::sleep_for(700ms);
        stopCapture();
        std::lock_guard lock(received.mutex);
        ASSERT_GE(received.callFrames.size(), c.cycle.size() * 2);
        for (std::size_t i = 0; i < received.callFrames.size(); ++i) {
            // The pattern repeats from the first call: for 9600 frames, even calls carry 8192 and
            // odd ones 1408. A capture stopped between the two calls of a buffer still passes, as
            // each call is checked by its position.
            EXPECT_EQ(received.callFrames[i], c.cycle[i % c.cycle.size()]) << "call " << i;
        }
    }
    // No buffer of no frames.
    Received received;
    const AudioObjectID device = startCapture(tapOf({}, true, true), received);
    // Offered while the capture runs with the default size, since startCapture() was given none.
    const std::uint32_t none = 0;
    EXPECT_NE(hardware_->AudioObjectSetPropertyData(device, address(kAudioDevicePropertyBufferFrameSize), 0,
                                                    nullptr, sizeof(none), &none),
              0);
    stopCapture();
}

TEST_F(PipeWireBackendTest, StereoCarriesBothChannels) {
    auto player = session_->play(1000, 0.5);
    ASSERT_NE(processObject(player->pid()), 0u);
    Received& received = received_;
    startCapture(tapOf({}, true, false), received);
    const std::vector<float> samples = collect(received, 500ms);
    stopCapture();
    EXPECT_EQ(received.channels, 2u);
    // Each side is picked out of the interleaved samples and measured alone, so a silent channel
    // or one carrying the sum of both fails.
    for (int side = 0; side < 2; ++side) {
        EXPECT_NEAR(testing::toneLevel(testing::channel(samples, 2, side), 48000, 1000), 0.5, 0.05) << side;
    }
}

TEST_F(PipeWireBackendTest, AStreamThatEndsLeavesTheCaptureRunningForTheNextOne) {
    auto player = session_->play(440, 0.5);
    ASSERT_NE(processObject(player->pid()), 0u);
    Received& received = received_;
    startCapture(tapOf({}, true, true), received);
    EXPECT_GT(testing::toneLevel(collect(received, 500ms), 48000, 440), 0.4);

    player.reset();
    std::this_thread::sleep_for(300ms);
    // A different tone from the first player's, so the level at 1000 Hz can only come from the new
    // stream. The capture is not restarted in between: its tap has to pick the stream up by
    // itself.
    auto later = session_->play(1000, 0.5);
    ASSERT_NE(processObject(later->pid()), 0u);
    EXPECT_GT(testing::toneLevel(collect(received, 500ms), 48000, 1000), 0.4);
    stopCapture();
}

TEST_F(PipeWireBackendTest, AfterTheCaptureNothingOfOursRemainsInTheGraph) {
    auto player = session_->play(440);
    Received& received = received_;
    startCapture(tapOf({}, true, true), received);
    // Shows that the node was there and, with the call count below, that it carried audio.
    // Otherwise its absence at the end would prove nothing.
    ASSERT_TRUE(session_->waitForNode("tavrin-aggregate-device", 2s));
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(received.mutex);
        EXPECT_GT(received.calls, 0);
    }
    stopCapture();
    hardware_.reset();
    const std::string graph = session_->dump();
    EXPECT_EQ(graph.find("tavrin-aggregate-device"), std::string::npos);
    EXPECT_EQ(graph.find("tavrin-muted"), std::string::npos) << "the mute sink was left behind";
}

// What reaches the speakers (the test sink's monitor) for a while.
std::vector<float> speakers(AudioSession& session, std::chrono::milliseconds duration) {
    auto recorder = session.recordSpeakers();
    // The condition is never true, so the pump runs for the full time. What it reads here is
    // skipped by starting at `from`.
    recorder->pumpUntil([] { return false; }, 300ms);  // the recorder links up
    const std::size_t from = recorder->out().size();
    recorder->pumpUntil([] { return false; }, duration);
    // One frame is two floats, 8 bytes. The start is rounded down to a whole frame, for example
    // from byte 20005 to 20000; otherwise the floats would be cut in the wrong place or the
    // channels swapped.
    return testing::floatSamples(recorder->out().substr(from - from % 8));
}

// The suite holds that a muted player leaves the speakers and comes back; here, that nothing else
// leaves them, that the capture takes the muted player alone, and that no stream target stays.
TEST_F(PipeWireBackendTest, AMutedCaptureTakesOnlyItsPlayerOffTheSpeakersAndLeavesNoTargetBehind) {
    // Two different tones, so that each player can be measured by itself in the speakers' mix and
    // in the capture.
    auto muted = session_->play(440, 0.5);
    auto other = session_->play(1000, 0.5);
    const AudioObjectID mutedObject = processObject(muted->pid());
    ASSERT_NE(mutedObject, 0u);
    ASSERT_NE(processObject(other->pid()), 0u);
    CATapDescription description = tapOf({mutedObject}, false, true);
    description.setMuteBehavior(CATapDescription::muted);
    Received& received = received_;
    startCapture(description, received);
    std::this_thread::sleep_for(300ms);

    const std::vector<float> heard = testing::channel(speakers(*session_, 500ms), 2, 0);
    const std::vector<float> captured = collect(received, 500ms);
    EXPECT_LT(testing::toneLevel(heard, 48000, 440), 0.01) << "the muted player still reaches the speakers";
    EXPECT_GT(testing::toneLevel(heard, 48000, 1000), 0.4) << "the other player was muted too";
    EXPECT_GT(testing::toneLevel(captured, 48000, 440), 0.4) << "the muted player is not captured";
    EXPECT_LT(testing::toneLevel(captured, 48000, 1000), 0.01);

    stopCapture();
    // Both players and the hardware are still alive here, so it is stopCapture() that must have
    // removed the target, not the end of a process.
    const std::string graph = session_->dump();
    EXPECT_EQ(graph.find("target.object"), std::string::npos) << "a stream target was left behind";
}

// An I/O procedure that blocks once, the way a write to a host that stopped reading does.
struct Blocking {
    std::atomic<bool> block{false};
    std::atomic<int> callsAfterBlock{0};
    std::atomic<bool> blocked{false};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* clientData) {
        auto* self = static_cast<Blocking*>(clientData);
        // The exchange disarms the flag as it reads it, so exactly one call blocks each time the
        // test arms it. `blocked` is set before the sleep, and the calls that follow are counted
        // as proof that the capture went on.
        if (self->block.exchange(false)) {
            self->blocked = true;
            std::this_thread::sleep_for(3s);
        } else if (self->blocked) {
            ++self->callsAfterBlock;
        }
        return 0;
    }
};

TEST_F(PipeWireBackendTest, AProcedureThatBlocksNeverGlitchesOtherPlayers) {
    auto player = session_->play(1000, 0.5);
    ASSERT_NE(processObject(player->pid()), 0u);
    // The capture is set up by hand because startCapture() always installs Received::proc.
    AudioObjectID tap = 0;
    ASSERT_EQ(hardware_->AudioHardwareCreateProcessTap(tapOf({}, true, true), &tap), 0);
    AggregateDeviceDescription deviceDescription{"tavrin-aggregate-device", "blocking-test", {}};
    AudioObjectID device = 0;
    ASSERT_EQ(hardware_->AudioHardwareCreateAggregateDevice(deviceDescription, &device), 0);
    AudioString uid;
    std::uint32_t size = sizeof(uid);
    hardware_->AudioObjectGetPropertyData(tap, address(kAudioTapPropertyUID), 0, nullptr, &size, &uid);
    const std::vector<AudioString> taps{uid};
    AudioStringArrayRef list = &taps;
    ASSERT_EQ(hardware_->AudioObjectSetPropertyData(device, address(kAudioAggregateDevicePropertyTapList), 0,
                                                    nullptr, sizeof(list), &list),
              0);
    std::this_thread::sleep_for(500ms);
    Blocking blocking;
    const std::unique_ptr<AudioHardware> hardware = std::move(hardware_);  // stops before `blocking` goes
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hardware->AudioDeviceCreateIOProcID(device, &Blocking::proc, &blocking, &proc), 0);
    ASSERT_EQ(hardware->AudioDeviceStart(device, proc), 0);

    auto recorder = session_->recordSpeakers();
    recorder->pumpUntil([] { return false; }, 300ms);
    const std::size_t from = recorder->out().size() - recorder->out().size() % 8;
    // Armed only once the start of the recording is fixed, so the whole block falls after `from`.
    blocking.block = true;
    // Three seconds of stereo float: 3 * 48000 frames of 8 bytes, 1152000 bytes. This is as long
    // as the procedure sleeps, so a graph held up by it would show a gap far over the 60 ms
    // allowed below.
    recorder->waitForStdoutBytes(from + 3 * 48000 * 8, 20s);  // a loaded machine records slowly
    const std::vector<float> heard =
        testing::channel(testing::floatSamples(recorder->out().substr(from, 3 * 48000 * 8)), 2, 0);
    // 960 frames, 20 ms, may be missing. A recording cut short by the timeout stops the test here,
    // before a short sample could pass for one without gaps.
    ASSERT_GE(heard.size(), 3u * 48000 - 960);
    EXPECT_LE(testing::longestGapMs(heard, 48000, 0.3), 60.0) << "the other player glitched";
    // The recording can end about when the block does, so the procedure gets some more time to
    // collect its calls.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(blocking.blocked);
    EXPECT_GT(blocking.callsAfterBlock.load(), 5) << "the capture did not go on after the block";
    hardware->AudioDeviceStop(device, proc);
    hardware->AudioDeviceDestroyIOProcID(device, proc);
    hardware->AudioHardwareDestroyProcessTap(tap);
    hardware->AudioHardwareDestroyAggregateDevice(device);
}

// Whether the session manager's stored stream state still names a node of ours.
bool storedStateNamesUs(const AudioSession& session) {
    std::ifstream state(session.dir() + "/state/wireplumber/restore-stream");
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // does not exist reads as empty text, and the answer is then false.
    const std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
    return text.find("tavrin-aggregate-device") != std::string::npos ||
           text.find("tavrin-muted") != std::string::npos;
}

TEST_F(PipeWireBackendTest, AMutedCaptureKilledBySigkillLeavesNoTargetBehind) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the forked capture starts threads, which ThreadSanitizer does not support after a fork";
#endif
    auto muted = session_->play(440, 0.5);
    const pid_t playerPid = muted->pid();
    ASSERT_NE(processObject(playerPid), 0u);
    hardware_.reset();  // the child makes its own; the fork happens without our audio threads

    const testing::PausedChild child = testing::forkAndPause([&] {
        // Assigned in the child's copy of the fixture; the parent's hardware_ stays empty. The
        // player's object is looked up again there, through the child's own hardware.
        hardware_ = makeSystemAudioHardware();
        CATapDescription description = tapOf({processObject(playerPid)}, false, true);
        description.setMuteBehavior(CATapDescription::muted);
        Received& received = received_;
        startCapture(description, received);
        std::this_thread::sleep_for(500ms);
        return true;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.setUp);
    // Failed expectations in the child are recorded in its own process and do not reach this one,
    // so the parent checks in the graph that the mute took hold before it kills the child.
    ASSERT_NE(session_->dump().find("target.object"), std::string::npos) << "the capture did not mute";
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);

    // SIGKILL leaves the child no chance to clean up, so the target has to be removed by another
    // process, which takes a moment after the death.
    bool clean = false;
    for (int attempt = 0; attempt < 40 && !clean; ++attempt) {
        std::this_thread::sleep_for(50ms);
        clean = session_->dump().find("target.object") == std::string::npos;
    }
    EXPECT_TRUE(clean) << "the stream target outlived the killed capture";
    std::this_thread::sleep_for(1500ms);  // the session manager stores its state after a second
    EXPECT_FALSE(storedStateNamesUs(*session_)) << "the session manager still stores our node as a target";
    const std::vector<float> after = testing::channel(speakers(*session_, 500ms), 2, 0);
    // Back means clearly audible (a muted player measures 0): a busy machine that starves the
    // player for a few cycles lowers the level without making it vanish.
    EXPECT_GT(testing::toneLevel(after, 48000, 440), 0.2) << "the muted player did not come back";
}

TEST(PipeWireWithoutServerTest, EveryCallFailsQuickly) {
    const char* previous = std::getenv("PIPEWIRE_REMOTE");
    ::setenv("PIPEWIRE_REMOTE", "tavrin-no-such-server", 1);
    const auto begin = std::chrono::steady_clock::now();
    // The PipeWire backend itself: left to choose, the binary would turn to the PulseAudio server
    // that the session's pipewire-pulse runs.
    auto hardware = std::make_unique<BackendAudioHardware>(std::make_unique<pipewire::PipeWireBackend>());
    std::uint32_t size = 0;
    // Checks from here on are EXPECT: an ASSERT would return before PIPEWIRE_REMOTE is put back,
    // and later tests in this process would look for the missing server.
    EXPECT_NE(
        hardware->AudioObjectGetPropertyDataSize(
            kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), 0, nullptr, &size),
        0);
    AudioObjectID tap = 0;
    EXPECT_NE(hardware->AudioHardwareCreateProcessTap(tapOf({}, true, true), &tap), 0);
    AudioObjectID device = 0;
    EXPECT_NE(hardware->AudioHardwareCreateAggregateDevice({}, &device), 0);
    // One limit for connecting and all three calls together, so a wait for the server in each of
    // them would show.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    if (previous != nullptr) {
        ::setenv("PIPEWIRE_REMOTE", previous, 1);
    } else {
        ::unsetenv("PIPEWIRE_REMOTE");
    }
}

}  // namespace
}  // namespace tavrin
