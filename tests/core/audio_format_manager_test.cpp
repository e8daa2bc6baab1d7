#include "core/audio_format_manager.h"

#include <gtest/gtest.h>

#include "support/recording_logger.h"
#include "support/simulated_audio_system.h"

namespace tavrin {
namespace {

using testing::DeviceScript;
using testing::LoggerCapture;
using testing::Operation;
using testing::SimulatedAudioSystem;

constexpr const char* kNotReady = "------- not ready; retrying...";
constexpr const char* kReadFailed =
    "------- Failed to get stream format after device ready check, retrying...";

class AudioFormatManagerTest : public ::testing::Test {
  protected:
    Expected<hal::AudioStreamBasicDescription, TavrinError> getFormat(hal::AudioObjectID device) {
        // The lambda stands in for the real pause and stores each requested length in order, so a
        // test can check both how many pauses there were and how long they were.
        return AudioFormatManager::getDeviceFormat(audio, device,
                                                   [this](double seconds) { sleeps.push_back(seconds); });
    }

    std::size_t count(const std::string& message) { return log->linesWithMessage(message).size(); }

    // Declared first, so it is constructed before the simulated system and destroyed after it.
    LoggerCapture log;
    SimulatedAudioSystem audio;
    std::vector<double> sleeps;
};

TEST_F(AudioFormatManagerTest, DeviceAliveAtOnceIsReadAtOnce) {
    const auto format = testing::float32Format(48000, 2);
    const auto device = audio.addDevice(DeviceScript().withFormat(format));
    const auto result = getFormat(device);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, format);
    // The first check comes before any pause, so a device that is alive at once costs no waiting.
    EXPECT_TRUE(sleeps.empty());

    const std::vector<std::string> expected = {
        "Waiting for audio device to become ready",
        "Checked device validity",
        "Audio device is ready",
        "Successfully retrieved device format",
    };
    // Compares the complete list in order, so an additional line anywhere would fail the test.
    EXPECT_EQ(log->messages(), expected);
    const auto lines = log->lines();
    const std::string id = std::to_string(device);
    EXPECT_EQ(lines[0].type, MessageType::debug);
    EXPECT_EQ(lines[0].context, (LogContext{{"device_id", id}}));
    EXPECT_EQ(lines[2].type, MessageType::debug);
    // polls includes the check that succeeded, so it is 1 here and not 0.
    EXPECT_EQ(lines[2].context, (LogContext{{"device_id", id}, {"polls", "1"}}));
    EXPECT_EQ(lines[3].type, MessageType::debug);
    EXPECT_EQ(lines[3].context, (LogContext{{"attempt", "1"}}));

    // The format is read from the input scope.
    const auto reads = audio.callsTo(Operation::getPropertyData);
    // One read asks whether the device is alive and the next fetches the format. The assertion is
    // fatal because reads[1] is used below.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].address->mSelector, hal::kAudioDevicePropertyStreamFormat);
    EXPECT_EQ(reads[1].address->mScope, hal::kAudioObjectPropertyScopeInput);
}

TEST_F(AudioFormatManagerTest, DeviceAliveAtTheFifthCheck) {
    const auto device = audio.addDevice(DeviceScript().aliveFrom(5));
    ASSERT_TRUE(getFormat(device));
    EXPECT_EQ(audio.aliveChecks(device), 5u);
    EXPECT_EQ(count("Checked device validity"), 5u);
    EXPECT_EQ(count(kNotReady), 4u);
    // Pauses come only after a failed check: five checks with four failures give four pauses of
    // 0.1 s.
    EXPECT_EQ(sleeps, std::vector<double>(4, 0.1));
    const auto notReady = log->linesWithMessage(kNotReady);
    EXPECT_EQ(notReady[0].type, MessageType::info);
    EXPECT_FALSE(notReady[0].context.has_value());
    const auto ready = log->linesWithMessage("Audio device is ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].value("polls"), "5");
}

TEST_F(AudioFormatManagerTest, DeviceNeverAliveTimesOutAndIsReadAnyway) {
    const auto device = audio.addDevice(DeviceScript().neverAlive());
    // Running out of checks is not a failure in itself. The format is still read, and that read
    // decides the result.
    ASSERT_TRUE(getFormat(device));
    EXPECT_EQ(count("Checked device validity"), 20u);
    EXPECT_EQ(count(kNotReady), 19u);
    // No pause follows the last check, so 20 checks give 19 pauses. The logged timeout of 2.0 s
    // equals 20 * 0.1, slightly more than the 1.9 s of pauses requested.
    EXPECT_EQ(sleeps, std::vector<double>(19, 0.1));
    EXPECT_EQ(count("Audio device is ready"), 0u);

    const auto timeout =
        log->linesWithMessage("Device did not become ready within timeout, proceeding anyway");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].type, MessageType::info);
    EXPECT_EQ(timeout[0].context,
              (LogContext{{"device_id", std::to_string(device)}, {"timeout_seconds", "2.0"}}));
    const auto messages = log->messages();
    // The timeout line must come directly before the success line, which shows that the read
    // follows without further polling.
    EXPECT_EQ(messages[messages.size() - 2], "Device did not become ready within timeout, proceeding anyway");
    EXPECT_EQ(messages.back(), "Successfully retrieved device format");
}

TEST_F(AudioFormatManagerTest, FormatReadFailingTwiceThenSucceeding) {
    const auto device = audio.addDevice(DeviceScript());
    // The status applies to the stream format property for two reads. The alive check uses
    // getPropertyData as well but asks for another property, so it still succeeds at once.
    audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat, -10, 2);
    ASSERT_TRUE(getFormat(device));
    // Retries of the read use a shorter pause than the polling, 0.02 s instead of 0.1 s.
    EXPECT_EQ(sleeps, (std::vector<double>{0.02, 0.02}));

    const auto failures = log->linesWithMessage(kReadFailed);
    ASSERT_EQ(failures.size(), 2u);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i].type, MessageType::info);
        // attempt counts from 1, and max_retries is the total number of reads, the first one
        // included: two failures leave the third read to succeed.
        EXPECT_EQ(failures[i].context, (LogContext{{"attempt", std::to_string(i + 1)},
                                                   {"max_retries", "3"},
                                                   {"status", "-10"},
                                                   {"device_id", std::to_string(device)}}));
    }
    EXPECT_EQ(log->linesWithMessage("Successfully retrieved device format")[0].context,
              (LogContext{{"attempt", "3"}}));
}

TEST_F(AudioFormatManagerTest, FormatReadFailingThreeTimesFailsWithTheDevice) {
    const auto device = audio.addDevice(DeviceScript().neverAlive());
    // No count is given here, and the status is returned for all three reads.
    audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat,
                               hal::kAudioHardwareUnknownPropertyError);
    const auto result = getFormat(device);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TavrinError::deviceFormatUnavailable(device));
    // 20 alive checks plus 3 format reads: failed reads do not start the polling again.
    EXPECT_EQ(audio.callsTo(Operation::getPropertyData).size(), 20u + 3u);
    // 19 pauses between checks, then two between reads: about 1.94 s in all.
    EXPECT_EQ(sleeps.size(), 21u);
    // The third failure gives up at once, so the last recorded pause is the one between the second
    // and third reads.
    EXPECT_EQ(sleeps.back(), 0.02);

    const auto failures = log->linesWithMessage(kReadFailed);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[2].value("attempt"), "3");
    EXPECT_EQ(failures[2].value("max_retries"), "3");
    EXPECT_EQ(failures[2].value("status"), std::to_string(hal::kAudioHardwareUnknownPropertyError));

    const auto lines = log->lines();
    // Each failed read logs an info line of its own, and one error line closes the sequence after
    // the last of them.
    EXPECT_EQ(lines.back().type, MessageType::error);
    EXPECT_EQ(lines.back().message, "Failed to get device format after device readiness check and retries");
    // The device never answered as alive, and the line says so.
    EXPECT_EQ(lines.back().context,
              (LogContext{{"device_id", std::to_string(device)}, {"device_was_ready", "false"}}));
}

TEST_F(AudioFormatManagerTest, FormatReadFailureAfterAReadyDeviceSaysItWasReady) {
    const auto device = audio.addDevice(DeviceScript());
    audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat, -1);
    // A plain script is alive at the first check, so only the format read fails. This is the
    // counterpart of the test above, where the device was never ready.
    ASSERT_FALSE(getFormat(device));
    EXPECT_EQ(log->lines().back().value("device_was_ready"), "true");
}

TEST_F(AudioFormatManagerTest, RealSleepPausesTheThread) {
    const auto start = std::chrono::steady_clock::now();
    AudioFormatManager::sleepSeconds(0.02);
    // Only a lower bound is checked, since the scheduler may wake the thread later than asked. The
    // steady clock keeps changes to the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(AudioFormatManagerMetadataTest, FloatFlagAloneDecidesTheEncoding) {
    struct Case {
        hal::AudioStreamBasicDescription format;
        bool isFloat;
        const char* encoding;
    };
    // The bit depth varies independently of the encoding: the 32-bit integer row expects pcm_s16le
    // and the 64-bit float row pcm_f32le. A change that derives the encoding from the sample size
    // would fail on these two.
    const std::vector<Case> cases = {
        {{48000, hal::kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0}, true, "pcm_f32le"},
        {testing::int16Format(16000, 1), false, "pcm_s16le"},
        {{44100, hal::kAudioFormatLinearPCM, 0xC, 8, 1, 8, 2, 32, 0}, false, "pcm_s16le"},
        {{8000, hal::kAudioFormatLinearPCM, 1, 8, 1, 8, 1, 64, 0}, true, "pcm_f32le"},
    };
    for (const auto& c : cases) {
        const auto metadata = AudioFormatManager::createMetadata(c.format);
        SCOPED_TRACE(c.encoding);
        EXPECT_EQ(metadata.sampleRate, c.format.mSampleRate);
        EXPECT_EQ(metadata.channelsPerFrame, c.format.mChannelsPerFrame);
        EXPECT_EQ(metadata.bitsPerChannel, c.format.mBitsPerChannel);
        EXPECT_EQ(metadata.isFloat, c.isFloat);
        EXPECT_EQ(metadata.captureMode, "audio");
        // createMetadata is given only a format, which says nothing about the device, so its name
        // and UID stay unset.
        EXPECT_FALSE(metadata.deviceName.has_value());
        EXPECT_FALSE(metadata.deviceUID.has_value());
        EXPECT_EQ(metadata.encoding, c.encoding);
    }
}

// With an input, the last channel is the microphone's track and the input names the device; a
// missing input's empty texts give no device keys.
TEST(AudioFormatManagerMetadataTest, AnInputAddsTheMicrophoneTrackAndNamesTheDevice) {
    struct Case {
        std::uint32_t channels;
        AudioFormatManager::InputDevice input;
        std::vector<std::string> tracks;
        std::optional<std::string> name;
        std::optional<std::string> uid;
    };
    const std::vector<Case> cases = {
        {2, {"Headset", "alsa_input.usb"}, {"system", "microphone"}, "Headset", "alsa_input.usb"},
        {3, {"Headset", "alsa_input.usb"}, {"system", "system", "microphone"}, "Headset", "alsa_input.usb"},
        {2, {"", "alsa_input.gone"}, {"system", "microphone"}, std::nullopt, "alsa_input.gone"},
        {2, {"", ""}, {"system", "microphone"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const auto metadata =
            AudioFormatManager::createMetadata(testing::int16Format(16000, c.channels), c.input);
        EXPECT_EQ(metadata.captureMode, "audio_and_microphone");
        EXPECT_EQ(metadata.channelsPerFrame, c.channels);
        EXPECT_EQ(metadata.channelTracks, c.tracks);
        EXPECT_EQ(metadata.deviceName, c.name);
        EXPECT_EQ(metadata.deviceUID, c.uid);
    }
    EXPECT_TRUE(AudioFormatManager::createMetadata(testing::int16Format(16000, 1)).channelTracks.empty());
}

TEST(AudioFormatManagerLogTest, DescribesTheFormatInOneDebugLine) {
    LoggerCapture log;
    AudioFormatManager::logFormatInfo({44100.5, hal::kAudioFormatLinearPCM, 0x29, 4, 1, 4, 1, 32, 0});
    AudioFormatManager::logFormatInfo(testing::int16Format(48000, 2));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].type, MessageType::debug);
    EXPECT_EQ(lines[0].message, "Using device's native format");
    // format_id is the four-character code 'lpcm' printed as a decimal number, while the flags are
    // printed in hexadecimal and padded to eight digits.
    EXPECT_EQ(lines[0].context, (LogContext{{"channels", "1"},
                                            {"sample_rate", "44100.5"},
                                            {"bits_per_channel", "32"},
                                            {"format_id", "1819304813"},
                                            {"format_flags", "0x00000029"},
                                            {"bytes_per_frame", "4"}}));
    EXPECT_EQ(lines[1].message, "Using device's native format");
    // A whole rate keeps one decimal, 48000.0, and 44100.5 above keeps its fraction. The
    // hexadecimal digits of the flags are lowercase.
    EXPECT_EQ(lines[1].value("sample_rate"), "48000.0");
    EXPECT_EQ(lines[1].value("format_flags"), "0x0000000c");
}

}  // namespace
}  // namespace tavrin
