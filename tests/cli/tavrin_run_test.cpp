#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/stop_request.h"
#include "cli/tavrin.h"
#include "cli/tavrin_main.h"
#include "output/host_texts.h"
#include "support/fake_audio_backend.h"
#include "support/recording_logger.h"
#include "support/simulated_audio_system.h"
#include "support/test_pipe.h"

namespace tavrin {
namespace {

using testing::DeviceScript;
using testing::IOBlock;
using testing::isCountingSequence;
using testing::Operation;
using testing::sequenceBlocks;
using testing::SimulatedAudioSystem;

// The capture's standard output: a pipe read to its end on a thread of its own.
class OutputPipe {
  public:
    // Reading has to go on while the capture writes. A pipe holds a limited amount, and a run here
    // can write 307200 bytes, which would block the capture if nobody read until the end.
    OutputPipe() : reader_([this] { bytes_ = pipe_.read(); }) {}
    // Needed even if a test returns early: destroying a thread that is still joinable ends the
    // program.
    ~OutputPipe() { finish(); }

    int writeFd() const { return pipe_.writeFd(); }
    // Closes the writing end and returns everything that was written.
    const std::vector<std::uint8_t>& finish() {
        // Makes a second call harmless, such as the one from the destructor after a test has
        // already asked for the bytes. Closing the writing end comes first, because the reader
        // waits for the end of the stream and the join would otherwise never return. After the
        // join, bytes_ can be read without a lock.
        if (reader_.joinable()) {
            pipe_.closeWriteEnd();
            reader_.join();
        }
        return bytes_;
    }

  private:
    testing::TestPipe pipe_;
    std::vector<std::uint8_t> bytes_;
    std::thread reader_;  // last: it starts once the pipe is made
};

// Sends `signal` to this process once the capture has announced its stream and the device has
// delivered `blocks` blocks. Gives up after a while and asks for the stop itself, so that a broken
// capture fails its test instead of hanging it.
class Stopper {
  public:
    Stopper(SimulatedAudioSystem& audio, testing::RecordingLogger& log, int signal, std::size_t blocks) {
        // Started in the constructor body, not in the initializer list: thread_ is declared before
        // gaveUp_, which the thread writes, so gaveUp_ would not exist yet. The audio system and
        // the log must outlive this object, as both are held by reference.
        thread_ = std::thread([&audio, &log, signal, blocks, this] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto streaming = [&] {
                // The test for an empty device list also guards the front() call below, since the
                // device appears only after set-up has begun.
                if (log.linesWithMessage("stream_start").empty() || audio.liveDevices().empty()) {
                    return false;
                }
                return audio.deliveredBlocks(audio.liveDevices().front().id) >= blocks;
            };
            while (!streaming() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Asked again because the loop also ends at the deadline.
            if (streaming()) {
                ::kill(::getpid(), signal);
            } else {
                // Set before the stop is requested, so the flag is in place by the time the
                // capture returns.
                gaveUp_ = true;
                requestStop(SIGTERM);
            }
        });
    }
    ~Stopper() { join(); }
    // Can be called early and again from the destructor; the second call finds nothing to join.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool gaveUp() const { return gaveUp_; }

  private:
    std::thread thread_;
    // Atomic because the thread writes it; its final value is known only after join().
    std::atomic<bool> gaveUp_{false};
};

// Where each of these messages first appears in the log; -1 when absent.
std::vector<long> positions(const std::vector<std::string>& messages,
                            const std::vector<std::string>& wanted) {
    std::vector<long> found;
    for (const auto& message : wanted) {
        // Only the first match counts. Callers check that the result is sorted and that its first
        // entry is not negative, which together catch any missing message: {0, 2, -1} is not
        // sorted, and {-1, 1, 2} is sorted but fails on its first entry.
        const auto it = std::find(messages.begin(), messages.end(), message);
        found.push_back(it == messages.end() ? -1 : it - messages.begin());
    }
    return found;
}

class CaptureRunTest : public ::testing::Test {
  protected:
    Expected<void, RunError> run(const Tavrin& settings) {
        // The injected sleep returns at once, so waiting for a device costs no real time. It also
        // gives a test a point inside the run, on the capture's own thread, at which to raise a
        // signal.
        return settings.run(audio, RunOptions{output.writeFd(), [this](double seconds) {
                                                  sleeps.push_back(seconds);
                                                  // Calling an empty std::function throws, and many
                                                  // tests leave the hook unset.
                                                  if (onSleep) {
                                                      onSleep();
                                                  }
                                              }});
    }
    // Runs a capture that a signal stops once `blocks` blocks have been delivered.
    Expected<void, RunError> runUntilSignal(const Tavrin& settings, int signal, std::size_t blocks) {
        // Must exist before run(), which does not return until something stops the capture.
        Stopper stopper(audio, *log, signal, blocks);
        auto result = run(settings);
        // Joined before gaveUp() is read, so that the flag is final.
        stopper.join();
        EXPECT_FALSE(stopper.gaveUp()) << "the capture never streamed";
        return result;
    }

    testing::LoggerCapture log;
    SimulatedAudioSystem audio;
    OutputPipe output;
    std::vector<double> sleeps;
    std::function<void()> onSleep;
};

const std::vector<std::string> kStreamMilestones{"metadata", "stream_start",
                                                 "Received SIGINT, initiating graceful shutdown...",
                                                 "Shutting down...", "stream_stop"};

// 48 kHz stereo float, 0.2 s chunks of 76800 bytes: 80 callbacks of 4096 bytes make four whole
// chunks, and the 20480 bytes short of a fifth never reach standard output.
TEST_F(CaptureRunTest, StreamsWholeChunksUntilSigint) {
    audio.setAggregateDeviceScript(
        DeviceScript().withFormat(testing::float32Format(48000, 2)).withBlocks(sequenceBlocks(80, 4096)));
    Tavrin settings;
    settings.stereo = true;
    const auto result = runUntilSignal(settings, SIGINT, 80);
    ASSERT_TRUE(result.hasValue()) << describe(result.error());

    const auto& bytes = output.finish();
    // At 48000 frames per second, 0.2 s of two 4-byte channels is 48000 * 0.2 * 8 = 76800 bytes.
    // The device delivers 80 * 4096 = 327680, of which four chunks take 307200.
    EXPECT_EQ(bytes.size(), 4u * 76800u);
    // The blocks carry one continuous count, so a lost, repeated or reordered block would break it
    // even if the size were right.
    EXPECT_TRUE(isCountingSequence(bytes));

    const auto messages = log->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Starting Tavrin...");
    const auto at = positions(messages, kStreamMilestones);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() >= 0)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(log->linesWithMessage("stream_stop").size(), 1u);
    // No sample rate was requested, so the device's float samples go out unconverted.
    EXPECT_EQ(log->linesWithMessage("metadata")[0].data->at("encoding"), "pcm_f32le");
}

// Mono 48 kHz float to 16 kHz: 40 callbacks of 2048 bytes are two 0.2 s chunks of 38400 bytes, each
// converted to at most 3200 frames of 2 bytes.
TEST_F(CaptureRunTest, StreamsConvertedAudioUntilSigterm) {
    audio.setAggregateDeviceScript(
        DeviceScript()
            .withFormat(testing::float32Format(48000, 1))
            .withBlocks(std::vector<IOBlock>(40, IOBlock::floats(std::vector<float>(512, 0.5f)))));
    Tavrin settings;
    settings.sampleRate = 16000.0;
    const auto result = runUntilSignal(settings, SIGTERM, 40);
    ASSERT_TRUE(result.hasValue()) << describe(result.error());

    const auto& bytes = output.finish();
    // Two chunks of 3200 frames give at most 12800 bytes, and the lower bound of 6400 proves that
    // the second chunk contributed too. Bounds are used instead of an exact size to allow for
    // frames held back in the rate conversion.
    EXPECT_LE(bytes.size(), 2u * 3200u * 2u);
    EXPECT_GT(bytes.size(), 3200u * 2u);
    // Samples are 16 bits wide, so an odd size would mean that one was cut in half.
    EXPECT_EQ(bytes.size() % 2, 0u);
    const auto messages = log->messages();
    auto milestones = kStreamMilestones;
    // Index 2 is the line that names the signal; the rest of the sequence is the same for both
    // signals.
    milestones[2] = "Received SIGTERM, initiating graceful shutdown...";
    const auto at = positions(messages, milestones);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() >= 0)
        << ::testing::PrintToString(messages);
    const auto metadata = log->linesWithMessage("metadata");
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].data->at("encoding"), "pcm_s16le");
    EXPECT_EQ(metadata[0].data->at("sample_rate"), 16000.0);
}

// The shutdown: the stream stop, the device stopped and its callback removed, then the tap and then
// the aggregate device destroyed; nothing is left behind.
TEST_F(CaptureRunTest, ShutsDownInOrderAndLeavesNothingBehind) {
    audio.setAggregateDeviceScript(
        DeviceScript().withFormat(testing::float32Format(48000, 1)).withBlocks(sequenceBlocks(4, 1024)));
    const auto result = runUntilSignal(Tavrin{}, SIGINT, 4);
    ASSERT_TRUE(result.hasValue());
    std::vector<Operation> teardown;
    // The operation list also holds the set-up calls, so the four that undo something are picked
    // out. Comparing the whole filtered list checks the order and also that each ran exactly once.
    for (const auto operation : audio.operations()) {
        if (operation == Operation::deviceStop || operation == Operation::destroyIOProcID ||
            operation == Operation::destroyProcessTap || operation == Operation::destroyAggregateDevice) {
            teardown.push_back(operation);
        }
    }
    EXPECT_EQ(teardown,
              (std::vector<Operation>{Operation::deviceStop, Operation::destroyIOProcID,
                                      Operation::destroyProcessTap, Operation::destroyAggregateDevice}));
    EXPECT_TRUE(audio.liveTaps().empty());
    EXPECT_TRUE(audio.liveDevices().empty());
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
}

// A device that stops being alive (the audio server went away) ends the capture as a failure, in
// the order of a stop: the whole chunks go out, the loss is logged, then the stream stop, and
// everything is torn down.
TEST_F(CaptureRunTest, ADeviceThatDiesEndsTheCaptureAsAFailure) {
    audio.setAggregateDeviceScript(
        DeviceScript().withFormat(testing::float32Format(48000, 2)).withBlocks(sequenceBlocks(80, 4096)));
    // Runs beside the capture because run() blocks this thread. It waits for all 80 blocks before
    // it marks the device dead, so the expected output is again four whole chunks.
    std::thread killer([this] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (
            std::chrono::steady_clock::now() < deadline &&
            (audio.liveDevices().empty() || !audio.waitForDeliveredBlocks(audio.liveDevices().front().id, 80,
                                                                          std::chrono::milliseconds(10)))) {
        }
        if (audio.liveDevices().empty()) {
            requestStop(SIGTERM);  // fails the test below instead of hanging it
            return;
        }
        // A value of 0 for this property says that the device is no longer alive.
        audio.setPropertyValue(audio.liveDevices().front().id,
                               hal::AudioObjectPropertyAddress{hal::kAudioDevicePropertyDeviceIsAlive,
                                                               hal::kAudioObjectPropertyScopeGlobal,
                                                               hal::kAudioObjectPropertyElementMain},
                               std::uint32_t{0});
    });
    Tavrin settings;
    settings.stereo = true;
    const auto result = run(settings);
    // Joined before the first ASSERT, which returns from the test on failure and would destroy a
    // running thread.
    killer.join();
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error(), RunError(ExitCode::failure));

    const auto& bytes = output.finish();
    EXPECT_EQ(bytes.size(), 4u * 76800u);
    EXPECT_TRUE(isCountingSequence(bytes));
    const auto messages = log->messages();
    const auto at = positions(
        messages, {"stream_start", "Audio device is no longer alive", "Shutting down...", "stream_stop"});
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() >= 0)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(log->linesWithMessage("Audio device is no longer alive")[0].type, MessageType::error);
    EXPECT_TRUE(audio.liveTaps().empty());
    EXPECT_TRUE(audio.liveDevices().empty());
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
}

// A signal while the device is still coming alive is not lost: the loop ends after its first slice
// and the shutdown is the normal one.
TEST_F(CaptureRunTest, SignalDuringSetUpEndsTheRunNormally) {
    // The device does not report itself alive at first, so the capture has to sleep while it
    // waits, and the hook raises the signal within that wait. raise() runs the handler before it
    // returns, so no second thread is needed.
    audio.setAggregateDeviceScript(DeviceScript().withFormat(testing::float32Format(48000, 1)).aliveFrom(3));
    onSleep = [] { ::raise(SIGTERM); };
    const auto result = run(Tavrin{});
    ASSERT_TRUE(result.hasValue());
    EXPECT_FALSE(sleeps.empty());
    const auto messages = log->messages();
    const auto at = positions(messages, {"stream_start", "Received SIGTERM, initiating graceful shutdown...",
                                         "Shutting down...", "stream_stop"});
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() >= 0)
        << ::testing::PrintToString(messages);
    // The hook raises the signal in each sleep, yet the log must name it once.
    EXPECT_EQ(log->linesWithMessage("Received SIGTERM, initiating graceful shutdown...").size(), 1u);
    EXPECT_TRUE(audio.liveDevices().empty());
}

// Which processes the tap takes, whether they are muted and whether it mixes down to one channel.
TEST_F(CaptureRunTest, BuildsTheTapFromTheSettings) {
    const auto player = audio.addProcess(4321);
    struct Case {
        std::vector<std::int32_t> include;
        std::vector<std::int32_t> exclude;
        bool mute;
        bool stereo;
        std::vector<hal::AudioObjectID> processes;
        bool exclusive;
        std::vector<std::string> includeApps = {};
        std::vector<std::string> excludeApps = {};
        std::vector<std::string> bundleIDs = {};
    };
    const Case cases[] = {
        {{}, {4321}, false, false, {player}, true},
        {{}, {}, false, false, {}, true},
        {{4321}, {}, false, false, {player}, false},
        {{}, {}, true, true, {}, true},
        // Applications need not play yet: they are taken when they do.
        {{},
         {},
         true,
         false,
         {},
         false,
         {"org.example.Meeting", "org.example.Chat"},
         {},
         {"org.example.Meeting", "org.example.Chat"}},
        {{}, {}, false, false, {}, true, {}, {"org.example.Meeting"}, {"org.example.Meeting"}},
    };
    audio.setAggregateDeviceScript(DeviceScript().withFormat(testing::float32Format(48000, 1)).aliveFrom(2));
    onSleep = [] { ::raise(SIGINT); };
    for (const auto& c : cases) {
        Tavrin settings;
        settings.includeProcesses = c.include;
        settings.excludeProcesses = c.exclude;
        settings.includeApps = c.includeApps;
        settings.excludeApps = c.excludeApps;
        settings.mute = c.mute;
        settings.stereo = c.stereo;
        ASSERT_TRUE(run(settings).hasValue());
        const auto tap = audio.taps().back();
        EXPECT_EQ(tap.description.processes(), c.processes);
        EXPECT_EQ(tap.description.bundleIDs(), c.bundleIDs);
        EXPECT_EQ(tap.description.isExclusive(), c.exclusive);
        EXPECT_EQ(tap.description.isMuted(), c.mute);
        EXPECT_EQ(tap.description.isMono(), !c.stereo);
    }
}

// With the microphone the device carries one more channel, and the metadata says whose each one
// is and which input it takes; one that is not there is still named by the ID asked for. With
// --echo-cancel it names the canceller that runs, as an info line did before it.
TEST_F(CaptureRunTest, TheMicrophonesChannelAndItsInputAreInTheMetadata) {
    audio.addMicrophone("alsa_input.usb", "USB Headset");
    audio.setAggregateDeviceScript(DeviceScript().withFormat(testing::float32Format(48000, 1)).aliveFrom(2));
    onSleep = [] { ::raise(SIGINT); };
    struct Case {
        std::optional<std::string> device;
        bool stereo;
        Json tracks;
        std::string uid;
        std::optional<std::string> name;
        bool echoCancel = false;
    };
    const Case cases[] = {
        {std::nullopt, false, Json::array({"system", "microphone"}), "alsa_input.usb", "USB Headset"},
        {"alsa_input.usb", true, Json::array({"system", "system", "microphone"}), "alsa_input.usb",
         "USB Headset"},
        {"alsa_input.gone", false, Json::array({"system", "microphone"}), "alsa_input.gone", std::nullopt},
        {std::nullopt, true, Json::array({"system", "system", "microphone"}), "alsa_input.usb", "USB Headset",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        log->clear();
        Tavrin settings;
        settings.microphone = true;
        settings.microphoneDevice = c.device;
        settings.stereo = c.stereo;
        settings.echoCancel = c.echoCancel;
        ASSERT_TRUE(run(settings).hasValue());
        const auto metadata = log->linesWithMessage("metadata");
        ASSERT_EQ(metadata.size(), 1u);
        const Json& data = *metadata[0].data;
        EXPECT_EQ(data.at("channels_per_frame"), c.tracks.size());
        EXPECT_EQ(data.at("capture_mode"), "audio_and_microphone");
        EXPECT_EQ(data.at("channel_tracks"), c.tracks);
        EXPECT_EQ(data.at("device_uid"), c.uid);
        EXPECT_EQ(data.contains("device_name"), c.name.has_value());
        if (c.name) {
            EXPECT_EQ(data.at("device_name"), *c.name);
        }
        const auto told = log->linesWithMessage(std::string(texts::kEchoCancelling));
        EXPECT_EQ(data.contains("echo_cancel"), c.echoCancel);
        ASSERT_EQ(told.size(), c.echoCancel ? 1u : 0u);
        if (c.echoCancel) {
            EXPECT_EQ(data.at("echo_cancel"), testing::FakeAudioSystem::kEchoCanceller);
            EXPECT_EQ(told[0].value("echo_cancel"), testing::FakeAudioSystem::kEchoCanceller);
        }
    }
}

TEST_F(CaptureRunTest, RejectsChunkDurationsOutsideTheRangeBeforeMakingAnything) {
    // The range excludes 0 and includes 5. NaN compares false with every number, so a check
    // written as "d <= 0 or d > 5" would let it through; the condition has to be that the value
    // lies inside the range.
    const struct {
        double duration;
        const char* text;
    } cases[] = {{5.01, "5.01"},
                 {0.0, "0.0"},
                 {-1.0, "-1.0"},
                 {std::numeric_limits<double>::quiet_NaN(), "nan"},
                 {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& c : cases) {
        // The fixture's log spans the loop, and the exact count of two lines below holds only if
        // it starts empty.
        log->clear();
        Tavrin settings;
        settings.chunkDuration = c.duration;
        const auto result = run(settings);
        ASSERT_FALSE(result.hasValue()) << c.text;
        EXPECT_EQ(result.error(), RunError(ExitCode::failure));
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 2u) << c.text;
        EXPECT_EQ(lines[0].message, "Starting Tavrin...");
        EXPECT_EQ(lines[1].type, MessageType::error);
        EXPECT_EQ(lines[1].message, "Invalid chunk duration");
        EXPECT_EQ(lines[1].context,
                  (LogContext{{"chunk_duration", c.text}, {"valid_range", "0.0 < duration <= 5.0"}}));
    }
    // Looks at everything ever made, not just what is still alive, so a tap made and then
    // destroyed would be noticed too.
    EXPECT_TRUE(audio.taps().empty());
    EXPECT_TRUE(audio.devices().empty());
}

TEST_F(CaptureRunTest, AcceptsTheLongestChunkDuration) {
    audio.setAggregateDeviceScript(DeviceScript().withFormat(testing::float32Format(48000, 1)).aliveFrom(2));
    onSleep = [] { ::raise(SIGINT); };
    Tavrin settings;
    // The upper end of the range is itself valid, in contrast to 5.01 in the test above.
    settings.chunkDuration = 5.0;
    EXPECT_TRUE(run(settings).hasValue());
    EXPECT_TRUE(log->linesWithMessage("Invalid chunk duration").empty());
}

TEST_F(CaptureRunTest, ReportsTheProcessIDsThatHaveNoAudioObject) {
    // Both IDs are looked up before the failure is reported: if neither exists the message names
    // both in the order given, and if 1234 exists it names just 999999.
    const struct {
        bool firstExists;
        const char* failed;
    } cases[] = {{false, "1234, 999999"}, {true, "999999"}};
    for (const auto& c : cases) {
        // A new system for each case, so the process added in the second one cannot affect
        // another. The run fails before it streams, which is why nothing has to stop it.
        SimulatedAudioSystem system;
        if (c.firstExists) {
            system.addProcess(1234);
        }
        log->clear();
        Tavrin settings;
        settings.includeProcesses = {1234, 999999};
        const auto result = settings.run(system, RunOptions{output.writeFd(), [](double) {}});
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(result.error(), RunError(ExitCode::failure));
        const auto lines = log->linesWithMessage("Failed to translate process IDs to audio objects");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].type, MessageType::error);
        EXPECT_EQ(lines[0].context,
                  (LogContext{{"failed_pids", c.failed},
                              {"suggestion", "Check that the process IDs exist and are running"}}));
        EXPECT_TRUE(system.liveTaps().empty());
        EXPECT_TRUE(system.liveDevices().empty());
    }
}

TEST_F(CaptureRunTest, OtherTapFailuresAreLoggedWithTheirDescription) {
    // Makes one step of the tap's set-up fail. The status -50 must reappear in the logged
    // description, and no tap may be left behind.
    audio.injectStatus(Operation::createAggregateDevice, -50);
    const auto result = run(Tavrin{});
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error(), RunError(ExitCode::failure));
    const auto lines = log->linesWithMessage("Failed to setup audio tap");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context, (LogContext{{"error", "aggregateDeviceCreationFailed(-50)"}}));
    EXPECT_TRUE(audio.liveTaps().empty());
}

// The recorder's failures pass through unchanged, without a line of the command's own, and
// everything made so far is released.
TEST_F(CaptureRunTest, RecorderFailuresPassThroughAndReleaseEverything) {
    {
        SimulatedAudioSystem system;
        system.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat, -1);
        const auto result = Tavrin{}.run(system, RunOptions{output.writeFd(), [](double) {}});
        ASSERT_FALSE(result.hasValue());
        ASSERT_TRUE(std::holds_alternative<TavrinError>(result.error()));
        // Compares the kind alone, leaving the code inside the error unchecked.
        EXPECT_EQ(std::get<TavrinError>(result.error()).kind(), TavrinError::Kind::deviceFormatUnavailable);
        EXPECT_TRUE(system.liveTaps().empty());
        EXPECT_TRUE(system.liveDevices().empty());
    }
    {
        SimulatedAudioSystem system;
        // Fails at the last moment, when a callback could already be registered, so the checks
        // below cover the callback as well as the tap and the device.
        system.injectStatus(Operation::deviceStart, -50);
        log->clear();
        const auto result = Tavrin{}.run(system, RunOptions{output.writeFd(), [](double) {}});
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(result.error(), RunError(TavrinError::deviceStartFailed(-50)));
        EXPECT_TRUE(system.liveTaps().empty());
        EXPECT_TRUE(system.liveDevices().empty());
        EXPECT_EQ(system.registeredIOProcs(), 0u);
        // The stream never ran, so neither of the shutdown lines may appear.
        EXPECT_TRUE(log->linesWithMessage("stream_stop").empty());
        EXPECT_TRUE(log->linesWithMessage("Shutting down...").empty());
    }
}

// The whole command line: the entry point parses, runs the capture, and exits with status 0 after a
// signal; a failed capture ends with the plain "Error: " line and status 1.
class SimulatedCommands : public Commands {
  public:
    SimulatedCommands(SimulatedAudioSystem& audio, int outputFd) : audio_(audio), outputFd_(outputFd) {}
    int listProcesses() override { return 1; }
    int listMicrophones() override { return 1; }
    int watchProcesses(std::int64_t) override { return 1; }
    int requestScreenAccess() override { return 1; }
    int checkScreenAccess() override { return 1; }
    int windowOwner(const std::string&) override { return 1; }
    Expected<void, RunError> capture(const Tavrin& settings) override {
        return settings.run(audio_, RunOptions{outputFd_, [](double) {}});
    }

  private:
    SimulatedAudioSystem& audio_;
    // Borrowed from the fixture's pipe, which closes it.
    int outputFd_;
};

TEST_F(CaptureRunTest, EntryPointExitsWithZeroAfterASignalAndOneAfterAFailure) {
    audio.setAggregateDeviceScript(
        DeviceScript().withFormat(testing::float32Format(48000, 2)).withBlocks(sequenceBlocks(30, 4096)));
    SimulatedCommands commands(audio, output.writeFd());
    std::ostringstream out;
    std::ostringstream err;
    {
        // The inner scope ends with the Stopper's destructor, which joins its thread before the
        // streams are examined.
        Stopper stopper(audio, *log, SIGINT, 30);
        EXPECT_EQ(main({"--stereo", "--chunk-duration", "0.1"}, commands, out, err), 0);
    }
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "");
    // 30 callbacks of 4096 bytes make three whole chunks of 0.1 s (38400 bytes).
    EXPECT_EQ(output.finish().size(), 3u * 38400u);

    // A zero duration is turned down by the settings check, so this run ends by itself without a
    // signal. The error stream was empty until now, so it holds this one line.
    EXPECT_EQ(main({"--chunk-duration", "0"}, commands, out, err), 1);
    EXPECT_EQ(err.str(), "Error: failure\n");
}

// A backend's failure reaches the host in the backend's words: beside the status on the line that
// reports it, which a host shows with the "Error: " line.
TEST_F(CaptureRunTest, ABackendsRefusalReachesTheErrorLineInItsOwnWords) {
    const std::string refusal = "the server refused the link: no port of the capture matches";
    audio.refuseCaptures(refusal);
    SimulatedCommands commands(audio, output.writeFd());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(main({}, commands, out, err), 1);
    const auto lines = log->linesWithMessage("Failed to add tap to aggregate device");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context, (LogContext{{"status", std::to_string(hal::kAudioHardwareUnspecifiedError)},
                                            {"reason", refusal}}));
    EXPECT_EQ(err.str(), "Error: failure\n");
    EXPECT_TRUE(audio.liveTaps().empty());
}

}  // namespace
}  // namespace tavrin
