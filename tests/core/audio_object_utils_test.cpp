/*
 * Checks PID translation and device liveness against a simulated audio system, comparing the
 * returned values, the property reads made and the debug lines written. A test first scripts
 * processes, devices or failing reads, then makes the call and inspects what it left behind.
 * Translation handles the PIDs one by one but answers as a whole, with either the list of objects
 * or the list of PIDs that failed.
 */
#include "core/audio_object_utils.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/recording_logger.h"
#include "support/simulated_audio_system.h"

namespace tavrin {
namespace {

using testing::LoggerCapture;
using testing::Operation;
using testing::SimulatedAudioSystem;

class AudioObjectUtilsTest : public ::testing::Test {
  protected:
    // Declared before the simulated system and so destroyed after it, as members go in reverse
    // order.
    LoggerCapture log;
    SimulatedAudioSystem audio;
};

TEST_F(AudioObjectUtilsTest, EmptyListAsksNothingAndLogsNothing) {
    const auto result = translatePIDsToProcessObjects(audio, std::vector<std::int32_t>{});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(audio.calls().empty());
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(AudioObjectUtilsTest, TranslatesEveryPidInOrderWithDuplicates) {
    const auto a = audio.addProcess(300);
    const auto b = audio.addProcess(100);
    // The processes were added as 300, 100 but are requested as 100, 300, 100, so only the order
    // of the request explains the result b, a, b. The repeated 100 is translated and logged a
    // second time, which gives three lines for two distinct PIDs.
    const auto result = translatePIDsToProcessObjects(audio, std::vector<std::int32_t>{100, 300, 100});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<hal::AudioObjectID>{b, a, b}));

    const auto lines = log->linesWithMessage("Translated PID to process object");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].type, MessageType::debug);
    EXPECT_EQ(lines[0].context, (LogContext{{"pid", "100"}, {"process_object", std::to_string(b)}}));
}

TEST_F(AudioObjectUtilsTest, FailsWithEveryUnknownPidAfterTryingThemAll) {
    const auto known = audio.addProcess(400);
    audio.addProcess(200);
    // The first read (PID 200) fails with a status; the second (100) succeeds but leaves object 0, as
    // an audio system may answer for a PID it does not know; 400 translates.
    audio.injectPropertyStatus(Operation::getPropertyData,
                               hal::kAudioHardwarePropertyTranslatePIDToProcessObject,
                               hal::kAudioHardwareBadObjectError, 1);
    // Injected statuses are used up in the order they were queued. The count of 1 limits this one
    // to a single read, so the third read gets the system's ordinary answer.
    audio.injectPropertyStatus(Operation::getPropertyData,
                               hal::kAudioHardwarePropertyTranslatePIDToProcessObject,
                               hal::kAudioHardwareNoError, 1);

    const auto result = translatePIDsToProcessObjects(audio, std::vector<std::int32_t>{200, 100, 400});
    ASSERT_FALSE(result);
    // One failing PID fails the whole call: the object found for 400 is not returned, and the
    // error carries the failed PIDs in request order.
    EXPECT_EQ(result.error(), TavrinError::pidTranslationFailed({200, 100}));
    EXPECT_EQ(audio.callsTo(Operation::getPropertyData).size(), 3u);

    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Failed to translate PID to process object");
    EXPECT_EQ(lines[0].context,
              (LogContext{{"pid", "200"}, {"status", std::to_string(hal::kAudioHardwareBadObjectError)}}));
    EXPECT_EQ(lines[1].message, "Failed to translate PID to process object");
    // Status 0 sets this failure apart from the one above: the read worked, and the PID counts as
    // failed only because the object came back as 0.
    EXPECT_EQ(lines[1].context, (LogContext{{"pid", "100"}, {"status", "0"}}));
    EXPECT_EQ(lines[2].message, "Translated PID to process object");
    EXPECT_EQ(lines[2].context, (LogContext{{"pid", "400"}, {"process_object", std::to_string(known)}}));
}

TEST_F(AudioObjectUtilsTest, AsksTheSystemObjectWithThePidAsQualifier) {
    // The negative value shows that the PID reaches the qualifier with its sign and is not
    // filtered out beforehand.
    audio.addProcess(-7);
    ASSERT_TRUE(translatePIDsToProcessObjects(audio, std::vector<std::int32_t>{-7}));
    const auto calls = audio.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].object, hal::kAudioObjectSystemObject);
    EXPECT_EQ(calls[0].address->mSelector, hal::kAudioHardwarePropertyTranslatePIDToProcessObject);
    EXPECT_EQ(calls[0].address->mScope, hal::kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(calls[0].qualifier, -7);
}

// Two conditions must hold together: the read returns status 0 and the value is exactly 1. The row
// with value 2 meets only the first and the row with status -1 only the second, so dropping either
// check would turn one of them valid.
TEST_F(AudioObjectUtilsTest, DeviceIsValidOnlyWhenAliveReadsExactlyOneWithSuccess) {
    struct Case {
        const char* name;
        std::function<hal::AudioObjectID(SimulatedAudioSystem&)> setUp;
        bool valid;
        std::string status;
        std::string isAlive;
    };
    const hal::AudioObjectPropertyAddress livn{hal::kAudioDevicePropertyDeviceIsAlive,
                                               hal::kAudioObjectPropertyScopeGlobal,
                                               hal::kAudioObjectPropertyElementMain};
    const std::string badObject = std::to_string(hal::kAudioHardwareBadObjectError);
    const std::vector<Case> cases = {
        {"alive", [](auto& a) { return a.addDevice(testing::DeviceScript()); }, true, "0", "1"},
        {"not yet alive", [](auto& a) { return a.addDevice(testing::DeviceScript().neverAlive()); }, false,
         "0", "0"},
        {"alive reads 2",
         [&](auto& a) {
             const auto device = a.addDevice(testing::DeviceScript());
             a.setPropertyValue(device, livn, std::uint32_t{2});
             return device;
         },
         false, "0", "2"},
        {"error status with 1 left in the buffer",
         [](auto& a) {
             // The injection goes by selector, not by object, so it can be queued before the
             // device exists.
             a.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyDeviceIsAlive, -1, 1,
                                    true);
             return a.addDevice(testing::DeviceScript());
         },
         false, "-1", "1"},
        {"unknown device", [](auto&) { return hal::AudioObjectID{4242}; }, false, badObject, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedAudioSystem system;
        // The system is new for each row but the log belongs to the fixture; without this, lines
        // of earlier rows would break the count of one below.
        log->clear();
        const auto device = c.setUp(system);
        EXPECT_EQ(isAudioDeviceValid(system, device), c.valid);
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].type, MessageType::debug);
        EXPECT_EQ(lines[0].message, "Checked device validity");
        EXPECT_EQ(lines[0].context, (LogContext{{"device_id", std::to_string(device)},
                                                {"status", c.status},
                                                {"is_alive", c.isAlive},
                                                {"valid", c.valid ? "true" : "false"}}));
    }
}

}  // namespace
}  // namespace tavrin
