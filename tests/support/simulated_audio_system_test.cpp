/*
 * Checks the simulated audio HAL that stands in for CoreAudio, going through the same AudioObject
 * and AudioDevice calls a real client makes. The first group reads and sets properties on one
 * thread and looks at statuses, returned data and the log of calls. The race group registers IO
 * procs, starts a scripted device and waits on its count of delivered blocks, while the proc
 * reports back through atomics in a client data struct. That struct lives on the test's stack, so
 * a device has to be stopped or destroyed before it goes.
 */
#include "support/simulated_audio_system.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

using namespace tavrin::hal;

// The element is fixed to the main one and the scope is global unless given; only the stream
// format reads below ask for the input scope.
constexpr AudioObjectPropertyAddress address(
    AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// The pid travels as the qualifier, not as the object: the question goes to the system object, and
// the answer comes back in the data buffer. Status and object are returned together so that a test
// can compare both at once.
std::pair<OSStatus, AudioObjectID> translate(AudioHardware& audio, std::int32_t pid) {
    AudioObjectID object = 0;
    std::uint32_t size = sizeof(object);
    const OSStatus status = audio.AudioObjectGetPropertyData(
        kAudioObjectSystemObject, address(kAudioHardwarePropertyTranslatePIDToProcessObject), sizeof(pid),
        &pid, &size, &object);
    return {status, object};
}

TEST(SimulatedAudioSystemTest, AnswersProcessPropertiesAndTheProcessList) {
    SimulatedAudioSystem audio;
    const auto player = audio.addProcess(1234, true, "org.example.Player");
    const auto daemon = audio.addProcess(99);

    EXPECT_EQ(translate(audio, 1234), std::make_pair(kAudioHardwareNoError, player));
    EXPECT_EQ(translate(audio, 5555), std::make_pair(kAudioHardwareBadObjectError, kAudioObjectUnknown));

    // The list has no fixed length, so its byte size is asked for first and divided by the size of
    // one id to get the number of entries.
    std::uint32_t size = 0;
    ASSERT_EQ(
        audio.AudioObjectGetPropertyDataSize(
            kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), 0, nullptr, &size),
        kAudioHardwareNoError);
    std::vector<AudioObjectID> list(size / sizeof(AudioObjectID));
    ASSERT_EQ(audio.AudioObjectGetPropertyData(kAudioObjectSystemObject,
                                               address(kAudioHardwarePropertyProcessObjectList), 0, nullptr,
                                               &size, list.data()),
              kAudioHardwareNoError);
    // Vector equality also checks order: processes are listed in the order they were added.
    EXPECT_EQ(list, (std::vector<AudioObjectID>{player, daemon}));

    std::int32_t pid = 0;
    size = sizeof(pid);
    EXPECT_EQ(
        audio.AudioObjectGetPropertyData(daemon, address(kAudioProcessPropertyPID), 0, nullptr, &size, &pid),
        kAudioHardwareNoError);
    EXPECT_EQ(pid, 99);

    // Starts at 7, which is neither answer, so a call that left the buffer untouched would fail
    // the check.
    std::uint32_t running = 7;
    size = sizeof(running);
    audio.AudioObjectGetPropertyData(player, address(kAudioProcessPropertyIsRunningOutput), 0, nullptr, &size,
                                     &running);
    EXPECT_EQ(running, 1u);

    AudioString bundle;
    size = sizeof(bundle);
    audio.AudioObjectGetPropertyData(player, address(kAudioProcessPropertyBundleID), 0, nullptr, &size,
                                     &bundle);
    EXPECT_EQ(bundle.view(), "org.example.Player");
    // The string still holds the player's bundle id here, so a null result proves that the call
    // overwrote it for a process added without one.
    audio.AudioObjectGetPropertyData(daemon, address(kAudioProcessPropertyBundleID), 0, nullptr, &size,
                                     &bundle);
    EXPECT_TRUE(bundle.isNull());

    // Removal has to take effect on both routes: looking the process up by pid, and reading
    // through an object id the caller kept.
    audio.removeProcess(player);
    EXPECT_EQ(translate(audio, 1234), std::make_pair(kAudioHardwareBadObjectError, kAudioObjectUnknown));
    size = sizeof(pid);
    EXPECT_EQ(
        audio.AudioObjectGetPropertyData(player, address(kAudioProcessPropertyPID), 0, nullptr, &size, &pid),
        kAudioHardwareBadObjectError);
}

TEST(SimulatedAudioSystemTest, InjectedStatusesCountDownAndMayStillFillTheData) {
    SimulatedAudioSystem audio;
    const auto device = audio.addDevice(DeviceScript());
    // The format read is to fail twice with -7. The alive read is to fail once with -9, and its
    // last argument asks for the data to be filled in all the same.
    audio.injectPropertyStatus(Operation::getPropertyData, kAudioDevicePropertyStreamFormat, -7, 2);
    audio.injectPropertyStatus(Operation::getPropertyData, kAudioDevicePropertyDeviceIsAlive, -9, 1, true);

    AudioStreamBasicDescription format{};
    std::vector<OSStatus> statuses;
    // The first two reads use up the injected failures and the third gets the real answer, hence
    // -7, -7, no error.
    for (int i = 0; i < 3; ++i) {
        std::uint32_t size = sizeof(format);
        statuses.push_back(audio.AudioObjectGetPropertyData(
            device, address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput), 0, nullptr,
            &size, &format));
    }
    EXPECT_EQ(statuses, (std::vector<OSStatus>{-7, -7, kAudioHardwareNoError}));
    // An unchanged DeviceScript describes 48000 Hz float32 stereo.
    EXPECT_EQ(format, float32Format(48000, 2));

    std::uint32_t alive = 0;
    std::uint32_t size = sizeof(alive);
    EXPECT_EQ(audio.AudioObjectGetPropertyData(device, address(kAudioDevicePropertyDeviceIsAlive), 0, nullptr,
                                               &size, &alive),
              -9);
    // The variable began at 0, so 1 shows that the data was written despite the -9.
    EXPECT_EQ(alive, 1u);

    const auto calls = audio.callsTo(Operation::getPropertyData);
    // Failed calls are logged as well: three format reads and one alive read make four.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].describe(),
              "AudioObjectGetPropertyData(" + std::to_string(device) + ", 'sfmt', 'inpt') -> -7");
}

TEST(SimulatedAudioSystemTest, DeviceTurnsAliveAtTheChosenCheck) {
    SimulatedAudioSystem audio;
    // Checks count from 1, so with 3 chosen the first two answer 0 and the third and fourth answer
    // 1.
    const auto device = audio.addDevice(DeviceScript().aliveFrom(3));
    std::vector<std::uint32_t> answers;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t alive = 0;
        std::uint32_t size = sizeof(alive);
        audio.AudioObjectGetPropertyData(device, address(kAudioDevicePropertyDeviceIsAlive), 0, nullptr,
                                         &size, &alive);
        answers.push_back(alive);
    }
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    // Counting goes on after the device has turned alive.
    EXPECT_EQ(audio.aliveChecks(device), 4u);
}

TEST(SimulatedAudioSystemTest, KeepsTapsAndAggregateDevicesWithTheirDescriptions) {
    SimulatedAudioSystem audio;
    CATapDescription description;
    description.setName("a tap");
    // Mono is what makes the tap's format report one channel below.
    description.setMono(true);
    AudioObjectID tap = 0;
    ASSERT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), kAudioHardwareNoError);

    // This uid, read back from the tap, is what later links the tap to the aggregate device.
    AudioString uid;
    std::uint32_t size = sizeof(uid);
    ASSERT_EQ(audio.AudioObjectGetPropertyData(tap, address(kAudioTapPropertyUID), 0, nullptr, &size, &uid),
              kAudioHardwareNoError);
    AudioStreamBasicDescription format{};
    size = sizeof(format);
    ASSERT_EQ(
        audio.AudioObjectGetPropertyData(tap, address(kAudioTapPropertyFormat), 0, nullptr, &size, &format),
        kAudioHardwareNoError);
    EXPECT_EQ(format.mChannelsPerFrame, 1u);

    AggregateDeviceDescription aggregate;
    aggregate.name = "agg";
    aggregate.uid = "u-1";
    AudioObjectID device = 0;
    ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate, &device), kAudioHardwareNoError);
    // The same description carries the same uid, and a second device with a uid in use is refused.
    AudioObjectID duplicate = 0;
    EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate, &duplicate),
              kAudioHardwareIllegalOperationError);

    const std::vector<AudioString> list{uid};
    // The property's value is a pointer to the list, so the size passed is that of the pointer and
    // not of the strings. The list must stay alive during the call.
    const AudioStringArrayRef ref = &list;
    ASSERT_EQ(audio.AudioObjectSetPropertyData(device, address(kAudioAggregateDevicePropertyTapList), 0,
                                               nullptr, sizeof(ref), &ref),
              kAudioHardwareNoError);

    ASSERT_EQ(audio.taps().size(), 1u);
    EXPECT_EQ(audio.taps()[0].description.name(), "a tap");
    ASSERT_EQ(audio.devices().size(), 1u);
    EXPECT_EQ(audio.devices()[0].description->name, "agg");
    EXPECT_EQ(audio.devices()[0].tapUIDs, std::vector<std::string>{uid.str()});

    EXPECT_EQ(audio.AudioHardwareDestroyProcessTap(tap), kAudioHardwareNoError);
    // The first destroy ended the tap, so its id no longer names a live object.
    EXPECT_EQ(audio.AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
    EXPECT_EQ(audio.AudioHardwareDestroyAggregateDevice(device), kAudioHardwareNoError);
    EXPECT_TRUE(audio.liveTaps().empty());
    EXPECT_TRUE(audio.liveDevices().empty());
    EXPECT_EQ(audio.operations().back(), Operation::destroyAggregateDevice);
}

// The proc runs on the device's thread while the test reads these fields, so they are atomic.
struct ProcState {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> inside{false};
};

// Marks itself as inside for at least 200 microseconds. That widens the window in which a stop
// that returned too early would be caught with the proc still running.
OSStatus countingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                      const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* clientData) {
    auto& state = *static_cast<ProcState*>(clientData);
    state.inside = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.calls++;
    // A block without buffers still counts as a call but adds no bytes, and there is no first
    // buffer to look at.
    if (input->mNumberBuffers > 0) {
        state.bytes += input->mBuffers[0].mDataByteSize;
    }
    state.inside = false;
    return kAudioHardwareNoError;
}

TEST(SimulatedAudioSystemRaceTest, DeliversScriptedBlocksToStartedProcs) {
    SimulatedAudioSystem audio;
    const auto device = audio.addDevice(DeviceScript()
                                            .withFormat(int16Format(16000, 1))
                                            .withBlocks({IOBlock::sequence(10), IOBlock::int16s({1, 2})}));
    ProcState state;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(audio.AudioDeviceCreateIOProcID(device, countingProc, &state, &proc), kAudioHardwareNoError);
    // Registering a proc delivers nothing; blocks flow only after the start.
    EXPECT_EQ(audio.deliveredBlocks(device), 0u);
    ASSERT_EQ(audio.AudioDeviceStart(device, proc), kAudioHardwareNoError);
    ASSERT_TRUE(audio.waitForDeliveredBlocks(device, 2));
    // Queued while the device runs, with the script's two blocks already used up, so the third
    // delivery must come from here.
    audio.queueBlocks(device, {IOBlock::noBuffers()});
    ASSERT_TRUE(audio.waitForDeliveredBlocks(device, 3));
    EXPECT_EQ(audio.AudioDeviceStop(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(state.calls, 3);
    // 10 bytes from the sequence, 4 from two 16-bit samples and 0 from the block without buffers.
    EXPECT_EQ(state.bytes, 14u);
    EXPECT_FALSE(audio.isRunning(device));
    EXPECT_EQ(audio.AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
}

TEST(SimulatedAudioSystemRaceTest, AfterStopReturnsTheProcIsNeitherRunningNorCalledAgain) {
    SimulatedAudioSystem audio;
    // Repeating keeps the blocks coming, so that each stop hits a device that still has something
    // to deliver.
    const auto device =
        audio.addDevice(DeviceScript().withBlocks({IOBlock::floats({0.5f, -0.5f})}).repeating());
    for (int round = 0; round < 20; ++round) {
        ProcState state;
        AudioDeviceIOProcID proc = 0;
        ASSERT_EQ(audio.AudioDeviceCreateIOProcID(device, countingProc, &state, &proc),
                  kAudioHardwareNoError);
        ASSERT_EQ(audio.AudioDeviceStart(device, proc), kAudioHardwareNoError);
        // The target is relative to the current count because the device is shared by the rounds;
        // two more blocks show that this round's proc is being served.
        ASSERT_TRUE(audio.waitForDeliveredBlocks(device, audio.deliveredBlocks(device) + 2));
        ASSERT_EQ(audio.AudioDeviceStop(device, proc), kAudioHardwareNoError);
        // Read straight after the stop: it must have waited for a call in progress, since the
        // state it uses goes out of scope with the round.
        EXPECT_FALSE(state.inside);
        const int callsAtStop = state.calls;
        // Ten times the proc's own sleep, long enough for a stray call to show up in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(state.calls, callsAtStop);
        audio.AudioDeviceDestroyIOProcID(device, proc);
    }
}

TEST(SimulatedAudioSystemRaceTest, PacesBlocksAtTheChosenInterval) {
    SimulatedAudioSystem audio;
    const auto device = audio.addDevice(DeviceScript()
                                            .withBlocks({IOBlock::sequence(8), IOBlock::sequence(8)})
                                            .pacedAt(std::chrono::milliseconds(30)));
    ProcState state;
    AudioDeviceIOProcID proc = 0;
    audio.AudioDeviceCreateIOProcID(device, countingProc, &state, &proc);
    // Taken before the start so that the measured time covers the whole interval. Only a lower
    // bound is checked, as a busy machine can make the wait longer but not shorter.
    const auto started = std::chrono::steady_clock::now();
    audio.AudioDeviceStart(device, proc);
    ASSERT_TRUE(audio.waitForDeliveredBlocks(device, 2));
    // The second block waits one interval after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
    audio.AudioDeviceStop(device, proc);
}

// What a proc needs to stop itself. The status starts at 1, which is not the success value, so a
// stop that was never called cannot pass for one that worked.
struct SelfStopping {
    SimulatedAudioSystem* audio = nullptr;
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = 0;
    std::atomic<int> calls{0};
    std::atomic<OSStatus> stopStatus{1};
};

OSStatus stopAfterSecondBlock(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                              const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                              void* clientData) {
    auto& state = *static_cast<SelfStopping*>(clientData);
    // The count equals 2 only once, so after the restart the third call does not stop the device
    // again.
    if (++state.calls == 2) {
        // This runs inside the proc, so a stop that waited for the current call to end would be
        // waiting for itself.
        state.stopStatus = state.audio->AudioDeviceStop(state.device, state.proc);
    }
    return kAudioHardwareNoError;
}

TEST(SimulatedAudioSystemRaceTest, AProcMayStopItselfAndTheDeviceStartsAgainLater) {
    SimulatedAudioSystem audio;
    SelfStopping state;
    state.audio = &audio;
    state.device = audio.addDevice(DeviceScript().withBlocks({IOBlock::sequence(4)}).repeating());
    // The id is written into the state before the start, so the proc finds it there when it stops
    // itself.
    ASSERT_EQ(audio.AudioDeviceCreateIOProcID(state.device, stopAfterSecondBlock, &state, &state.proc),
              kAudioHardwareNoError);
    ASSERT_EQ(audio.AudioDeviceStart(state.device, state.proc), kAudioHardwareNoError);
    ASSERT_TRUE(audio.waitForDeliveredBlocks(state.device, 2));
    // Gives the stop time to finish and an unwanted third block time to appear before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state.calls, 2);
    EXPECT_EQ(state.stopStatus, kAudioHardwareNoError);
    EXPECT_FALSE(audio.isRunning(state.device));

    // Starting again joins the thread that ended itself and delivers once more.
    ASSERT_EQ(audio.AudioDeviceStart(state.device, state.proc), kAudioHardwareNoError);
    // The count carries on over the restart, so 3 means one block beyond the earlier two.
    ASSERT_TRUE(audio.waitForDeliveredBlocks(state.device, 3));
    audio.AudioDeviceStop(state.device, state.proc);
}

TEST(SimulatedAudioSystemRaceTest, DestroyingARunningAggregateDeviceStopsItsProcs) {
    SimulatedAudioSystem audio;
    // This device comes from the create call and not from addDevice, so its script is handed to
    // the system beforehand.
    audio.setAggregateDeviceScript(DeviceScript().withBlocks({IOBlock::sequence(8)}).repeating());
    CATapDescription tapDescription;
    AudioObjectID tap = 0;
    ASSERT_EQ(audio.AudioHardwareCreateProcessTap(tapDescription, &tap), kAudioHardwareNoError);
    AggregateDeviceDescription description;
    description.uid = "u-2";
    AudioObjectID device = 0;
    ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(description, &device), kAudioHardwareNoError);
    // The device captures once its tap is set.
    const std::vector<AudioString> taps{AudioString(audio.taps()[0].uid)};
    const AudioStringArrayRef list = &taps;
    ASSERT_EQ(audio.AudioObjectSetPropertyData(device, address(kAudioAggregateDevicePropertyTapList), 0,
                                               nullptr, sizeof(list), &list),
              kAudioHardwareNoError);
    ProcState state;
    AudioDeviceIOProcID proc = 0;
    audio.AudioDeviceCreateIOProcID(device, countingProc, &state, &proc);
    audio.AudioDeviceStart(device, proc);
    ASSERT_TRUE(audio.waitForDeliveredBlocks(device, 1));
    // Nothing stops the proc first: the destroy has to do so, and to wait for a running call just
    // as a stop does.
    ASSERT_EQ(audio.AudioHardwareDestroyAggregateDevice(device), kAudioHardwareNoError);
    const int callsAtDestroy = state.calls;
    EXPECT_FALSE(state.inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(state.calls, callsAtDestroy);
    // The old ids are still at hand, but starting them reports a bad device.
    EXPECT_EQ(audio.AudioDeviceStart(device, proc), kAudioHardwareBadDeviceError);
}

}  // namespace
}  // namespace tavrin::testing
