/*
 * Runs an audio tap manager against a simulated audio system and checks three things: the objects
 * left alive, the log lines, and the order of the calls made. Each test adds processes or injects
 * failures first, then calls setupAudioTap, because set-up meets whatever state the simulation is
 * in at that moment. Set-up translates PIDs, creates a tap, creates an aggregate device and puts
 * the tap on the device's list. Teardown has no call of its own: it happens when the manager is
 * destroyed, so tests that check it put the manager in an inner block and look afterwards.
 */
#include "core/audio_tap_manager.h"

#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/recording_logger.h"
#include "support/simulated_audio_system.h"

namespace tavrin {
namespace {

using testing::LoggerCapture;
using testing::Operation;
using testing::SimulatedAudioSystem;

// The third argument is exclusive and the fourth mono. An exclusive tap takes every process except
// those listed, so an empty list leaves nothing out and no process has to be added to the
// simulation first.
TapConfiguration allProcesses() {
    return TapConfiguration({}, TapMuteBehavior::unmuted, true, true);
}

// Managers are locals of the test bodies, so they are destroyed before these members and their
// teardown can still be recorded. The manager is never handed the log.
class AudioTapManagerTest : public ::testing::Test {
  protected:
    // Filters the full record of calls down to the two destroy operations, keeping their order.
    // callsTo looks at one operation at a time and so can't show which kind came first. A destroy
    // call that failed is listed too.
    std::vector<Operation> teardownOperations() {
        std::vector<Operation> destroyed;
        for (const auto operation : audio.operations()) {
            if (operation == Operation::destroyProcessTap || operation == Operation::destroyAggregateDevice) {
                destroyed.push_back(operation);
            }
        }
        return destroyed;
    }

    LoggerCapture log;
    SimulatedAudioSystem audio;
};

TEST_F(AudioTapManagerTest, SetsUpAPrivateTapInsideAPrivateAggregateDevice) {
    const auto player = audio.addProcess(4321);
    auto manager = std::make_shared<AudioTapManager>(audio);
    // ASSERT rather than EXPECT, since the indexing below needs a set-up that worked.
    ASSERT_TRUE(manager->setupAudioTap(TapConfiguration({4321}, TapMuteBehavior::muted, false, false)));

    ASSERT_EQ(audio.liveTaps().size(), 1u);
    const auto tap = audio.liveTaps()[0];
    EXPECT_EQ(tap.description.name(), "tavrin tap");
    // The configuration names PID 4321, but the description must hold the process object that the
    // PID was translated to.
    EXPECT_EQ(tap.description.processes(), std::vector<hal::AudioObjectID>{player});
    EXPECT_TRUE(tap.description.isMuted());
    EXPECT_FALSE(tap.description.isMono());
    EXPECT_FALSE(tap.description.isExclusive());

    ASSERT_EQ(audio.liveDevices().size(), 1u);
    const auto device = audio.liveDevices()[0];
    const auto& description = *device.description;
    EXPECT_EQ(description.name, "tavrin-aggregate-device");
    // The pattern of a random (version 4) UUID in lower case: the third group starts with 4 and
    // the fourth with 8, 9, a or b. Something like 0f8c2d1e-7a3b-4c5d-9e6f-0123456789ab matches,
    // and the same in capitals does not.
    EXPECT_TRUE(std::regex_match(
        description.uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << description.uid;
    // The device has no subdevices; its audio comes from the tap list alone.
    EXPECT_TRUE(description.subdevices.empty());
    EXPECT_EQ(device.tapUIDs, std::vector<std::string>{tap.uid});

    // An id that was never set would be an empty optional, which compares unequal to any plain id.
    EXPECT_EQ(manager->getDeviceID(), device.id);
    EXPECT_EQ(manager->getTapID(), tap.id);
}

TEST_F(AudioTapManagerTest, LogsTheSetUpStepsInOrder) {
    const auto player = audio.addProcess(100);
    audio.addProcess(200);
    AudioTapManager manager(audio);
    ASSERT_TRUE(manager.setupAudioTap(TapConfiguration({100, 200}, TapMuteBehavior::unmuted, true, true)));

    // The translation line comes once for each PID. The whole list is compared, so an added,
    // missing or moved line fails the test; creating the device successfully adds no line between
    // the format and the end.
    const std::vector<std::string> expected = {
        "Setting up audio tap manager",
        "Creating tap description",
        "Translated PID to process object",
        "Translated PID to process object",
        "Tap description configured",
        "Creating tap",
        "AudioHardwareCreateProcessTap completed",
        "Tap format retrieved",
        "Audio tap manager setup complete",
    };
    EXPECT_EQ(log->messages(), expected);
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.type, MessageType::debug) << line.message;
    }

    // Lines follow the order of the PIDs in the configuration, so the first belongs to 100, whose
    // object is the one kept above.
    EXPECT_EQ(log->linesWithMessage("Translated PID to process object")[0].context,
              (LogContext{{"pid", "100"}, {"process_object", std::to_string(player)}}));
    // The processes are logged as the PIDs asked for, not as the translated objects.
    EXPECT_EQ(log->linesWithMessage("Tap description configured")[0].context,
              (LogContext{{"name", "tavrin tap"},
                          {"processes", "[100, 200]"},
                          {"mute", "unmuted"},
                          {"mono", "true"},
                          {"exclusive", "true"}}));
    EXPECT_EQ(log->linesWithMessage("AudioHardwareCreateProcessTap completed")[0].context,
              (LogContext{{"status", "0"}}));
    EXPECT_EQ(log->linesWithMessage("Tap format retrieved")[0].context,
              (LogContext{{"channels", "1"}, {"sample_rate", "48000"}}));
}

TEST_F(AudioTapManagerTest, EmptyProcessListTapsEverythingAndLogsAnEmptyList) {
    AudioTapManager manager(audio);
    ASSERT_TRUE(manager.setupAudioTap(TapConfiguration({}, TapMuteBehavior::muted, true, false)));
    const auto tap = audio.liveTaps().at(0);
    // Empty and exclusive together mean that no process is left out of the tap.
    EXPECT_TRUE(tap.description.processes().empty());
    EXPECT_TRUE(tap.description.isExclusive());
    EXPECT_EQ(log->linesWithMessage("Tap description configured")[0].context,
              (LogContext{{"name", "tavrin tap"},
                          {"processes", "[]"},
                          {"mute", "muted"},
                          {"mono", "false"},
                          {"exclusive", "true"}}));
    // No PID to translate: the system object is never asked.
    EXPECT_TRUE(log->linesWithMessage("Translated PID to process object").empty());
}

TEST_F(AudioTapManagerTest, TapFormatLineShowsTheRateWithoutItsFraction) {
    // The fraction is cut off, not rounded: 44100.9 must show as 44100, where rounding would give
    // 44101.
    audio.setTapFormat(testing::float32Format(44100.9, 2));
    AudioTapManager manager(audio);
    ASSERT_TRUE(manager.setupAudioTap(allProcesses()));
    EXPECT_EQ(log->linesWithMessage("Tap format retrieved")[0].context,
              (LogContext{{"channels", "2"}, {"sample_rate", "44100"}}));
}

TEST_F(AudioTapManagerTest, UnreadableTapFormatIsSkippedSilently) {
    // With no format to read, set-up must still succeed: the format is only logged, and its line
    // is left out without an error line in its place.
    audio.setTapFormat(std::nullopt);
    AudioTapManager manager(audio);
    ASSERT_TRUE(manager.setupAudioTap(allProcesses()));
    EXPECT_TRUE(log->linesWithMessage("Tap format retrieved").empty());
    EXPECT_EQ(log->messages().back(), "Audio tap manager setup complete");
}

TEST_F(AudioTapManagerTest, EveryManagerMakesItsDeviceWithAFreshUID) {
    // The set drops duplicates, so five entries at the end mean five different UIDs.
    std::set<std::string> uids;
    for (int i = 0; i < 5; ++i) {
        AudioTapManager manager(audio);
        ASSERT_TRUE(manager.setupAudioTap(allProcesses()));
        // Read while this round's manager is still alive, right after its set-up, so the last
        // device is the one it made.
        uids.insert(audio.devices().back().description->uid);
    }
    EXPECT_EQ(uids.size(), 5u);
    // Two managers alive at once as well: the simulated system refuses a UID already in use.
    AudioTapManager first(audio);
    AudioTapManager second(audio);
    EXPECT_TRUE(first.setupAudioTap(allProcesses()));
    EXPECT_TRUE(second.setupAudioTap(allProcesses()));
}

TEST_F(AudioTapManagerTest, TeardownDestroysTheTapThenTheDevice) {
    // Kept outside the block because the manager that knows these ids is gone when they are
    // compared.
    hal::AudioObjectID tap = 0;
    hal::AudioObjectID device = 0;
    {
        auto manager = std::make_shared<AudioTapManager>(audio);
        ASSERT_TRUE(manager->setupAudioTap(allProcesses()));
        tap = *manager->getTapID();
        device = *manager->getDeviceID();
        // Resetting the first pointer must not tear anything down; the last owner goes at the end
        // of the block, and teardown runs there.
        auto secondOwner = manager;
        manager.reset();
        // Still held by its other owner.
        EXPECT_EQ(audio.liveDevices().size(), 1u);
        // Drops the set-up lines, so that what is compared below was logged by the destructor
        // alone.
        log->clear();
    }
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Cleaning up audio tap manager"});
    const auto destroyed = audio.callsTo(Operation::destroyProcessTap);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].object, tap);
    ASSERT_EQ(audio.callsTo(Operation::destroyAggregateDevice).size(), 1u);
    EXPECT_EQ(audio.callsTo(Operation::destroyAggregateDevice)[0].object, device);
    EXPECT_EQ(teardownOperations(),
              (std::vector<Operation>{Operation::destroyProcessTap, Operation::destroyAggregateDevice}));
    EXPECT_TRUE(audio.liveTaps().empty());
    EXPECT_TRUE(audio.liveDevices().empty());
}

TEST_F(AudioTapManagerTest, TeardownIgnoresFailingDestroyCalls) {
    {
        AudioTapManager manager(audio);
        ASSERT_TRUE(manager.setupAudioTap(allProcesses()));
        // Injected after set-up, so that it meets the destructor's call. A destructor has no
        // result to return, and the check below shows that it carries on.
        audio.injectStatus(Operation::destroyProcessTap, hal::kAudioHardwareUnspecifiedError);
    }
    // The device is still destroyed after the tap's destruction failed.
    EXPECT_EQ(teardownOperations(),
              (std::vector<Operation>{Operation::destroyProcessTap, Operation::destroyAggregateDevice}));
    EXPECT_TRUE(audio.liveDevices().empty());
}

TEST_F(AudioTapManagerTest, UntranslatablePidsMakeNothing) {
    // Only 1234 is known to the simulation; the other two PIDs have no process object.
    audio.addProcess(1234);
    {
        AudioTapManager manager(audio);
        const auto result =
            manager.setupAudioTap(TapConfiguration({1234, 999999, 5}, TapMuteBehavior::unmuted, false, true));
        ASSERT_FALSE(result);
        // Translation goes on past the first failure and gathers every PID that failed, in the
        // order given: {1234, 999999, 5} yields {999999, 5}. One good PID is not enough to go on
        // with.
        EXPECT_EQ(result.error(), TavrinError::pidTranslationFailed({999999, 5}));
        EXPECT_FALSE(manager.getDeviceID());
        EXPECT_FALSE(manager.getTapID());
        // Only debug lines: the caller reports the failure.
        for (const auto& line : log->lines()) {
            EXPECT_EQ(line.type, MessageType::debug) << line.message;
        }
        EXPECT_TRUE(log->linesWithMessage("Tap description configured").empty());
        log->clear();
    }
    // The destructor logs its line even when there is nothing to destroy.
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Cleaning up audio tap manager"});
    EXPECT_TRUE(audio.callsTo(Operation::createProcessTap).empty());
    EXPECT_TRUE(audio.callsTo(Operation::createAggregateDevice).empty());
    EXPECT_TRUE(teardownOperations().empty());
}

// One step of set-up made to fail, with what must be seen afterwards. The flags describe the
// manager between the failed set-up and its destruction; the list of operations describes the
// destruction itself.
struct FailingStep {
    const char* name;
    // The call that gets the injected status; the steps before it succeed.
    Operation operation;
    hal::OSStatus status;
    TavrinError error;
    // The message of the single error line that the failing step logs.
    std::string logLine;
    // What teardown destroys, in order.
    std::vector<Operation> destroyed;
    bool holdsTap;
    bool holdsDevice;
};

class AudioTapManagerFailureTest : public AudioTapManagerTest,
                                   public ::testing::WithParamInterface<FailingStep> {};

TEST_P(AudioTapManagerFailureTest, FailsWithTheStepsErrorAndKeepsWhatWasMadeForTeardown) {
    const auto& step = GetParam();
    // Injected before the manager exists, so the step fails the first time set-up reaches it.
    audio.injectStatus(step.operation, step.status);
    {
        AudioTapManager manager(audio);
        const auto result = manager.setupAudioTap(allProcesses());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), step.error);
        // A failed set-up does not clean up at once: the manager keeps the ids of what it made,
        // and its destructor uses them.
        EXPECT_EQ(manager.getTapID().has_value(), step.holdsTap);
        EXPECT_EQ(manager.getDeviceID().has_value(), step.holdsDevice);

        const auto errors = log->lines();
        std::vector<testing::LoggedLine> errorLines;
        // Debug lines from the earlier steps are expected as well, so only error lines are
        // counted. There must be exactly one, which also makes the index below valid.
        std::copy_if(errors.begin(), errors.end(), std::back_inserter(errorLines),
                     [](const auto& line) { return line.type == MessageType::error; });
        ASSERT_EQ(errorLines.size(), 1u);
        EXPECT_EQ(errorLines[0].message, step.logLine);
        EXPECT_EQ(errorLines[0].context, (LogContext{{"status", std::to_string(step.status)}}));
        EXPECT_TRUE(log->linesWithMessage("Audio tap manager setup complete").empty());
    }
    // Only what was made is destroyed, tap first, and nothing may stay alive after a set-up that
    // got halfway.
    EXPECT_EQ(teardownOperations(), step.destroyed);
    EXPECT_TRUE(audio.liveTaps().empty());
    EXPECT_TRUE(audio.liveDevices().empty());
}

// The cases follow the order of set-up, so each leaves more behind: nothing, then the tap, then
// the tap and the device. The name becomes part of the test's name, where GoogleTest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, AudioTapManagerFailureTest,
    ::testing::Values(FailingStep{"createTap",
                                  Operation::createProcessTap,
                                  -50,
                                  TavrinError::tapCreationFailed(-50),
                                  "Failed to create audio tap",
                                  {},
                                  false,
                                  false},
                      FailingStep{
                          "createDevice",
                          Operation::createAggregateDevice,
                          hal::kAudioHardwareUnspecifiedError,
                          TavrinError::aggregateDeviceCreationFailed(hal::kAudioHardwareUnspecifiedError),
                          "Failed to create aggregate device",
                          {Operation::destroyProcessTap},
                          true,
                          false},
                      FailingStep{"setTapList",
                                  Operation::setPropertyData,
                                  hal::kAudioHardwareBadPropertySizeError,
                                  TavrinError::tapAssignmentFailed(hal::kAudioHardwareBadPropertySizeError),
                                  "Failed to add tap to aggregate device",
                                  {Operation::destroyProcessTap, Operation::destroyAggregateDevice},
                                  true,
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioTapManagerTest, FailedTapCreationStillLogsItsStatusLine) {
    audio.injectStatus(Operation::createProcessTap, -1);
    AudioTapManager manager(audio);
    ASSERT_FALSE(manager.setupAudioTap(allProcesses()));
    // The completed line reports that the call returned, not that it worked, so it appears with -1
    // here just as it does with 0 on success.
    const auto completed = log->linesWithMessage("AudioHardwareCreateProcessTap completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].context, (LogContext{{"status", "-1"}}));
    EXPECT_TRUE(log->linesWithMessage("Tap format retrieved").empty());
}

TEST_F(AudioTapManagerTest, UnreadableTapUIDFailsWhenTheDeviceRefusesTheEmptyUID) {
    // Only reads of the tap's UID fail; other property reads still work.
    audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioTapPropertyUID, -3);
    AudioTapManager manager(audio);
    const auto result = manager.setupAudioTap(allProcesses());
    ASSERT_FALSE(result);
    // The error carries the status of the refused assignment, not the -3 of the failed read, which
    // does not stop set-up by itself.
    EXPECT_EQ(result.error(), TavrinError::tapAssignmentFailed(hal::kAudioHardwareBadObjectError));
    // The manager is still in scope, so the device it made is alive, with no tap on its list.
    EXPECT_TRUE(audio.liveDevices().at(0).tapUIDs.empty());
}

}  // namespace
}  // namespace tavrin
