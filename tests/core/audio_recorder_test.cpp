/*
 * Runs AudioRecorder against scripted devices and checks what reaches the output handler, in which
 * order, and which audio calls are made. Creation reads the device's format and settles the chunk
 * size and whether to convert; starting announces the format and the stream, then registers the
 * callback and starts the device. The device delivers its blocks from a thread of its own, so a
 * test waits for a number of blocks before it stops and looks at the output. Further tests inject
 * failures at single steps and check what is undone. The race tests at the end stop the recorder
 * while blocks are still arriving.
 */
#include "core/audio_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "cli/binary_audio_output_handler.h"
#include "support/recording_logger.h"
#include "support/recording_output_handler.h"
#include "support/simulated_audio_system.h"

namespace tavrin {
namespace {

using testing::DeviceScript;
using testing::IOBlock;
using testing::isCountingSequence;
using testing::Operation;
using testing::RecordingOutputHandler;
using testing::sequenceBlocks;
using Event = RecordingOutputHandler::Event;

// Passed to create as its sleep function. It returns at once, so pauses made through it cost the
// tests no time.
void noSleep(double) {}

// A recorder on a simulated device, its output and its log.
class AudioRecorderTest : public ::testing::Test {
  protected:
    // Returns the result as it is, for tests that expect creation to fail and look at the error.
    Expected<std::unique_ptr<AudioRecorder>, TavrinError> make(hal::AudioObjectID device,
                                                               std::optional<double> rate = std::nullopt,
                                                               double chunkDuration = 0.2) {
        return AudioRecorder::create(audio, device, output, rate, chunkDuration, noSleep);
    }
    // For tests that expect creation to succeed. A failure is recorded without ending the test and
    // gives a null pointer, so callers check the pointer before they use it.
    std::unique_ptr<AudioRecorder> makeOrFail(hal::AudioObjectID device,
                                              std::optional<double> rate = std::nullopt,
                                              double chunkDuration = 0.2) {
        auto recorder = make(device, rate, chunkDuration);
        EXPECT_TRUE(recorder.hasValue()) << (recorder ? "" : recorder.error().description());
        return recorder ? std::move(recorder).value() : nullptr;
    }
    // Starts, waits until the device has delivered `blocks` blocks, and stops.
    void record(AudioRecorder& recorder, hal::AudioObjectID device, std::size_t blocks) {
        // An ASSERT in a helper leaves just the helper: the calling test runs on. If the wait
        // fails, the recorder is still started and its destructor has to remove the callback.
        ASSERT_TRUE(recorder.startRecording().hasValue());
        ASSERT_TRUE(audio.waitForDeliveredBlocks(device, blocks));
        recorder.stopRecording();
    }

    testing::LoggerCapture log;
    testing::SimulatedAudioSystem audio;
    // Shared with the recorder, so a test can still read the events after the recorder is gone.
    std::shared_ptr<RecordingOutputHandler> output = std::make_shared<RecordingOutputHandler>();
};

// 48 kHz, 8 bytes per frame, 0.2 s chunks of 76800 bytes; 80 callbacks of 512 frames (4096 bytes)
// complete four chunks, and the 20480 bytes left after the final drain are dropped.
TEST_F(AudioRecorderTest, PassesWholeChunksThroughUnchangedAndDropsTheRemainder) {
    const auto device = audio.addDevice(
        DeviceScript().withFormat(testing::float32Format(48000, 2)).withBlocks(sequenceBlocks(80, 4096)));
    auto recorder = makeOrFail(device);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->isConverting());
    EXPECT_EQ(recorder->outputFormat(), testing::float32Format(48000, 2));
    // 48000 × 0.2 = 9600 frames of 8 bytes. A chunk takes 18.75 blocks of 4096 bytes, so chunk
    // borders fall inside blocks.
    EXPECT_EQ(recorder->bytesPerChunk(), 76800);
    record(*recorder, device, 80);

    EXPECT_EQ(output->events(),
              (std::vector<Event>{Event::metadata, Event::streamStart, Event::audio, Event::audio,
                                  Event::audio, Event::audio, Event::streamStop}));
    EXPECT_EQ(output->chunkSizes(), (std::vector<std::int64_t>(4, 76800)));
    // Because the blocks carry on one count, a byte lost, repeated or swapped where a block is
    // split between two chunks would break the sequence.
    EXPECT_TRUE(isCountingSequence(output->bytes()));
    ASSERT_TRUE(output->metadata().has_value());
    EXPECT_EQ(output->metadata()->encoding, "pcm_f32le");
    EXPECT_EQ(output->metadata()->sampleRate, 48000.0);
    EXPECT_EQ(output->metadata()->channelsPerFrame, 2u);
    EXPECT_TRUE(log->linesWithMessage("Audio conversion enabled").empty());
}

// With the real writer the announcements are log lines, so their order against the recorder's own
// lines shows: the format and the stream start go out before the callback exists.
TEST_F(AudioRecorderTest, StartAnnouncesBeforeTheDeviceStartsAndStopAnnouncesBeforeItStops) {
    const auto device = audio.addDevice(DeviceScript().withFormat(testing::float32Format(48000, 2)));
    // The writer needs a real descriptor; this one discards what is written.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto created = AudioRecorder::create(audio, device, std::make_shared<BinaryAudioOutputHandler>(devNull),
                                         std::nullopt, 0.2, noSleep);
    ASSERT_TRUE(created.hasValue());
    auto recorder = std::move(created).value();
    // Drops the lines logged during creation, so that the comparison below covers the start alone.
    log->clear();
    ASSERT_TRUE(recorder->startRecording().hasValue());
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"Starting audio recording", "Using device's native format",
                                        "metadata", "stream_start", "Creating IO proc",
                                        "Starting audio device", "Audio device started successfully"}));
    EXPECT_EQ(audio.registeredIOProcs(), 1u);
    // Forgets the calls made by the start, leaving those of the stop.
    audio.clearCalls();
    recorder->stopRecording();
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
    EXPECT_EQ(log->messages().back(), "stream_stop");
    // The device is stopped before its callback is destroyed, and there are no other audio calls.
    EXPECT_EQ(audio.operations(),
              (std::vector<Operation>{Operation::deviceStop, Operation::destroyIOProcID}));
    ::close(devNull);
}

// 16 kHz on a two-channel float device: the metadata announces 16-bit stereo at 16 kHz and the
// chunks come out converted, each at most 3200 frames.
TEST_F(AudioRecorderTest, ConvertsToTheRequestedRate) {
    // 4800 stereo frames, 0.1 s at 48 kHz. The constant level makes the converted value easy to
    // predict.
    std::vector<float> samples(2 * 4800, 0.25f);
    const auto device = audio.addDevice(DeviceScript()
                                            .withFormat(testing::float32Format(48000, 2))
                                            .withBlocks(std::vector<IOBlock>(20, IOBlock::floats(samples))));
    auto recorder = makeOrFail(device, 16000.0);
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(recorder->isConverting());
    const auto enabled = log->linesWithMessage("Audio conversion enabled");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].type, MessageType::info);
    EXPECT_EQ(enabled[0].value("target_sample_rate"), "16000.0");
    record(*recorder, device, 20);

    // The format line tells the device's own format, as it says; the metadata tells the converted one.
    const auto native = log->linesWithMessage("Using device's native format");
    ASSERT_EQ(native.size(), 1u);
    EXPECT_EQ(native[0].value("sample_rate"), "48000.0");
    EXPECT_EQ(native[0].value("bits_per_channel"), "32");
    ASSERT_TRUE(output->metadata().has_value());
    EXPECT_EQ(output->metadata()->sampleRate, 16000.0);
    EXPECT_EQ(output->metadata()->channelsPerFrame, 2u);
    EXPECT_EQ(output->metadata()->bitsPerChannel, 16u);
    EXPECT_FALSE(output->metadata()->isFloat);
    EXPECT_EQ(output->metadata()->encoding, "pcm_s16le");
    // 20 × 4800 frames are 10 chunks of 9600, and what the resampler held back of them comes last.
    ASSERT_FALSE(output->chunkSizes().empty());
    // Ten chunks from the input and at most one more for what the resampler gives up at the end.
    EXPECT_LE(output->chunkSizes().size(), 11u);
    std::int64_t total = 0;
    for (const auto size : output->chunkSizes()) {
        // 9600 frames at 48 kHz become 3200 at 16 kHz, each of two 16-bit samples: 12800 bytes at
        // most.
        EXPECT_LE(size, 3200 * 4);
        // A chunk must not end in the middle of a stereo frame.
        EXPECT_EQ(size % 4, 0);
        total += size;
    }
    // 128000 bytes are expected; the tolerance of 8 bytes is two frames.
    EXPECT_NEAR(static_cast<double>(total), 10 * 3200 * 4, 8) << "the whole input comes out, converted";
    // The input's level holds up to where its end rings through the filter (the last frames).
    const auto* late =
        reinterpret_cast<const std::int16_t*>(output->bytes().data() + output->bytes().size()) - 2 * 200;
    // 0.25 of the 16-bit full scale of 32768 is 8192. The sample read lies 400 values, or 200
    // stereo frames, before the end, clear of the filter's tail.
    EXPECT_NEAR(*late, 8192, 2);
    EXPECT_EQ(output->events().back(), Event::streamStop);
}

// The device is asked for one chunk per I/O cycle, counted in its own frames: the chunks are cut
// before any conversion. It is told the rate of the stream the host reads, which its reports of
// lost audio count in.
TEST_F(AudioRecorderTest, AsksTheDeviceForOneChunkPerCycleAndTellsItTheHostsRate) {
    // The frames expected come from the device's rate times the chunk duration, while hostRate is
    // the rate of the stream that goes out. The two differ in meaning as soon as conversion is on.
    struct Case {
        const char* name;
        hal::AudioStreamBasicDescription format;
        std::optional<double> rate;
        double chunkDuration;
        std::uint32_t frames;
        std::uint32_t hostRate;
    };
    // 48000 × 0.2 = 9600 and 44100 × 0.02 = 882. The converted row still asks for 48000 × 0.1 =
    // 4800 device frames, not the 1600 they become. In the last row 12345 is refused, so there is
    // no conversion and the host's rate is the device's 48000.
    const Case cases[] = {
        {"48 kHz float, 0.2 s", testing::float32Format(48000, 2), std::nullopt, 0.2, 9600, 48000},
        {"converted to 16 kHz, counted at 48 kHz", testing::float32Format(48000, 1), 16000.0, 0.1, 4800,
         16000},
        {"44.1 kHz 16-bit mono, 0.02 s", testing::int16Format(44100, 1), std::nullopt, 0.02, 882, 44100},
        {"a rate that is not valid keeps the device's", testing::float32Format(48000, 1), 12345.0, 0.1, 4800,
         48000},
    };
    for (const Case& c : cases) {
        // The same assertions serve every row, and some failures come from inside makeOrFail, so
        // the trace is what names the row.
        SCOPED_TRACE(c.name);
        // A new device for each row on one shared audio system; the values are looked up by
        // device, so rows do not mix.
        const auto device = audio.addDevice(DeviceScript().withFormat(c.format));
        auto recorder = makeOrFail(device, c.rate, c.chunkDuration);
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(recorder->startRecording().hasValue());
        EXPECT_EQ(audio.bufferFrameSize(device), c.frames);
        EXPECT_EQ(audio.hostSampleRate(device), c.hostRate);
        recorder->stopRecording();
    }
}

// A device that keeps its own buffer size still records: the chunks are cut all the same.
TEST_F(AudioRecorderTest, DeviceThatRefusesTheBufferSizeStillRecords) {
    const auto device = audio.addDevice(
        DeviceScript().withFormat(testing::float32Format(48000, 2)).withBlocks(sequenceBlocks(80, 4096)));
    audio.injectPropertyStatus(Operation::setPropertyData, hal::kAudioDevicePropertyBufferFrameSize,
                               hal::kAudioHardwareUnknownPropertyError);
    auto recorder = makeOrFail(device);
    ASSERT_TRUE(recorder);
    record(*recorder, device, 80);
    // The refused request left no size behind.
    EXPECT_EQ(audio.bufferFrameSize(device), std::nullopt);
    // The same four chunks as with a device that accepts the size: the request affects how blocks
    // arrive, not how they are cut.
    EXPECT_EQ(output->chunkSizes(), (std::vector<std::int64_t>(4, 76800)));
    EXPECT_TRUE(isCountingSequence(output->bytes()));
    EXPECT_EQ(log->linesWithMessage("The device keeps its own buffer size").size(), 1u);
}

TEST_F(AudioRecorderTest, RateOutsideTheValidOnesIsLoggedAndCaptureKeepsTheDeviceFormat) {
    const auto device = audio.addDevice(
        DeviceScript().withFormat(testing::float32Format(48000, 1)).withBlocks(sequenceBlocks(10, 2048)));
    // 0.01 s is 480 mono float frames, so a chunk is 1920 bytes.
    auto recorder = makeOrFail(device, 12345.0, 0.01);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->isConverting());
    const auto invalid = log->linesWithMessage("Invalid sample rate");
    ASSERT_EQ(invalid.size(), 1u);
    // Logged as an error, although creation succeeds and recording goes on without conversion.
    EXPECT_EQ(invalid[0].type, MessageType::error);
    EXPECT_EQ(invalid[0].value("sample_rate"), "12345.0");
    record(*recorder, device, 10);
    EXPECT_EQ(output->metadata()->encoding, "pcm_f32le");
    // Integer division keeps whole chunks: 20480 / 1920 is 10, so 19200 bytes come out and 1280
    // are dropped.
    EXPECT_EQ(output->bytes().size(), 20480u / 1920u * 1920u);
    EXPECT_TRUE(isCountingSequence(output->bytes()));
}

// A 24-bit integer device can be chunked but not converted: capture goes on in its own format.
TEST_F(AudioRecorderTest, ConverterThatCannotBeMadeIsLoggedAndCaptureKeepsTheDeviceFormat) {
    // Two channels of 3 bytes make 6 bytes per frame, with one frame per packet. These sizes are
    // consistent, so the chunk size can be computed and only the converter refuses the format.
    const hal::AudioStreamBasicDescription packed24{
        48000,
        hal::kAudioFormatLinearPCM,
        hal::kAudioFormatFlagIsSignedInteger | hal::kAudioFormatFlagIsPacked,
        6,
        1,
        6,
        2,
        24,
        0};
    const auto device = audio.addDevice(DeviceScript().withFormat(packed24));
    // 16000 passes the check on valid rates, so creation gets as far as making the converter. With
    // 12345 it would end at the other message.
    auto recorder = makeOrFail(device, 16000.0);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->isConverting());
    EXPECT_EQ(recorder->outputFormat(), packed24);
    const auto failed = log->linesWithMessage("Failed to create audio converter, using original format");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value("error"), "invalidFormat");
}

// The three empty forms are a callback with no buffers, one with a length but null data, and one
// with a buffer of no bytes. None of them may end the recording or add to the output.
TEST_F(AudioRecorderTest, EmptyCallbacksAreLoggedAndSkipped) {
    const auto device = audio.addDevice(DeviceScript()
                                            .withFormat(testing::float32Format(48000, 2))
                                            .withBlocks({IOBlock::noBuffers(), IOBlock::nullData(4096),
                                                         IOBlock::of({}), IOBlock::sequence(8)}));
    // One frame per chunk, 8 bytes, so that the single good block of 8 bytes fills a chunk and is
    // not dropped as a remainder.
    auto recorder = makeOrFail(device, std::nullopt, 1.0 / 48000.0);
    ASSERT_TRUE(recorder);
    // The empty blocks count as delivered too, hence 4.
    record(*recorder, device, 4);
    const auto empty = log->linesWithMessage("Received empty audio buffer");
    EXPECT_EQ(empty.size(), 3u);
    for (const auto& line : empty) {
        EXPECT_EQ(line.type, MessageType::error);
        EXPECT_FALSE(line.context.has_value());
    }
    EXPECT_EQ(output->bytes().size(), 8u);
}

// The format is read during creation, so the error comes from create, names the device, and leaves
// the output without a single event.
TEST_F(AudioRecorderTest, UnreadableFormatFailsConstructionWithTheDevice) {
    const auto device = audio.addDevice(DeviceScript());
    audio.injectPropertyStatus(Operation::getPropertyData, hal::kAudioDevicePropertyStreamFormat,
                               hal::kAudioHardwareUnspecifiedError);
    auto recorder = make(device);
    ASSERT_FALSE(recorder.hasValue());
    EXPECT_EQ(recorder.error(), TavrinError::deviceFormatUnavailable(device));
    EXPECT_TRUE(output->events().empty());
}

TEST_F(AudioRecorderTest, FormatThatCannotBeChunkedFailsConstruction) {
    auto noBytes = testing::float32Format(48000, 2);
    // With no bytes per frame a chunk would have 9600 × 0 = 0 bytes, and cutting could not
    // advance.
    noBytes.mBytesPerFrame = 0;
    const auto device = audio.addDevice(DeviceScript().withFormat(noBytes));
    auto recorder = make(device);
    ASSERT_FALSE(recorder.hasValue());
    // The caller gets the same error as for an unreadable format; the log line below is what tells
    // the two cases apart.
    EXPECT_EQ(recorder.error(), TavrinError::deviceFormatUnavailable(device));
    const auto lines = log->linesWithMessage("Device format cannot be cut into chunks");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("device_id"), std::to_string(device));
}

// Metadata and stream start go out before the callback is registered, so a consumer of the output
// can see a stream start that neither audio nor a stream stop follows.
TEST_F(AudioRecorderTest, FailedRegistrationFailsStartAfterTheAnnouncements) {
    const auto device = audio.addDevice(DeviceScript());
    audio.injectStatus(Operation::createIOProcID, -50, 1);
    auto recorder = makeOrFail(device);
    ASSERT_TRUE(recorder);
    const auto started = recorder->startRecording();
    ASSERT_FALSE(started.hasValue());
    EXPECT_EQ(started.error(), TavrinError::ioProcCreationFailed(-50));
    EXPECT_EQ(output->events(), (std::vector<Event>{Event::metadata, Event::streamStart}));
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
    // Without a callback the device must not be started at all.
    EXPECT_TRUE(audio.callsTo(Operation::deviceStart).empty());
}

// By the time the device refuses to start, the callback is registered. The recorder has to take it
// back itself, because the caller just gets an error.
TEST_F(AudioRecorderTest, FailedStartRemovesTheCallbackAgain) {
    const auto device = audio.addDevice(DeviceScript());
    audio.injectStatus(Operation::deviceStart, hal::kAudioHardwareNotRunningError, 1);
    auto recorder = makeOrFail(device);
    ASSERT_TRUE(recorder);
    const auto started = recorder->startRecording();
    ASSERT_FALSE(started.hasValue());
    EXPECT_EQ(started.error(), TavrinError::deviceStartFailed(hal::kAudioHardwareNotRunningError));
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
    // The device is told to stop although its start failed, and the callback is then destroyed:
    // the same two calls as in a normal stop.
    EXPECT_EQ(audio.callsTo(Operation::deviceStop).size(), 1u);
    EXPECT_EQ(audio.callsTo(Operation::destroyIOProcID).size(), 1u);
    // The failed start sends no stream stop; the caller learns of it from the returned error.
    EXPECT_EQ(output->events(), (std::vector<Event>{Event::metadata, Event::streamStart}));
    EXPECT_TRUE(log->linesWithMessage("Audio device started successfully").empty());
}

TEST_F(AudioRecorderTest, StopWithoutStartOnlyAnnouncesTheStop) {
    const auto device = audio.addDevice(DeviceScript());
    auto recorder = makeOrFail(device);
    ASSERT_TRUE(recorder);
    // Creation has already queried the device, and those calls would hide whether the stop makes
    // any.
    audio.clearCalls();
    recorder->stopRecording();
    EXPECT_EQ(output->events(), (std::vector<Event>{Event::streamStop}));
    // With no callback registered there is nothing to stop or destroy, so the device is left
    // alone.
    EXPECT_TRUE(audio.calls().empty());
}

// A recorder let go while started must not leave the device calling into freed memory.
TEST_F(AudioRecorderTest, DestroyingAStartedRecorderRemovesItsCallback) {
    const auto device = audio.addDevice(DeviceScript()
                                            .withFormat(testing::float32Format(48000, 2))
                                            .withBlocks(sequenceBlocks(1, 4096))
                                            .repeating());
    auto recorder = makeOrFail(device, std::nullopt, 0.01);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(recorder->startRecording().hasValue());
    // Makes sure the device thread is really calling into the recorder when it is destroyed.
    ASSERT_TRUE(audio.waitForDeliveredBlocks(device, 10));
    recorder.reset();
    EXPECT_EQ(audio.registeredIOProcs(), 0u);
    EXPECT_FALSE(audio.isRunning(device));
    // The destructor cleans up on the audio side but announces nothing; the stream stop belongs to
    // stopRecording.
    EXPECT_NE(output->events().back(), Event::streamStop);
}

// The stop races an I/O thread that delivers as fast as it can: every chunk goes out whole and in
// order before the stream stop, none after it. Run under ThreadSanitizer as well (the handler takes
// no lock, so two threads inside it at once would be reported).
TEST(AudioRecorderRaceTest, StopRacingAFastIOThreadLetsNoChunkOutAfterTheStreamStop) {
    testing::LoggerCapture log;
    // Each round has its own audio system, output and recorder, so the state of one race does not
    // reach the next.
    for (int round = 0; round < 30; ++round) {
        testing::SimulatedAudioSystem audio;
        auto output = std::make_shared<RecordingOutputHandler>();
        const auto device = audio.addDevice(DeviceScript()
                                                .withFormat(testing::float32Format(48000, 2))
                                                .withBlocks({IOBlock::sequence(1024)})
                                                .repeating());
        // 0.001 s: 48 frames, 384 bytes per chunk, so most callbacks complete a chunk.
        auto created = AudioRecorder::create(audio, device, output, std::nullopt, 0.001, noSleep);
        ASSERT_TRUE(created.hasValue());
        auto recorder = std::move(created).value();
        ASSERT_TRUE(recorder->startRecording().hasValue());
        // From 1 block in the first round to 204 in the last, so the stop comes at different fill
        // levels of the unfinished chunk.
        ASSERT_TRUE(audio.waitForDeliveredBlocks(device, static_cast<std::size_t>(1 + round * 7)));
        recorder->stopRecording();

        EXPECT_EQ(output->audioAfterStop(), 0u) << "round " << round;
        ASSERT_EQ(output->events().back(), Event::streamStop) << "round " << round;
        for (const auto size : output->chunkSizes()) {
            // A short chunk here would mean that the remainder was sent at the stop instead of
            // being dropped.
            ASSERT_EQ(size, 384);
        }
        EXPECT_TRUE(isCountingSequence(output->bytes())) << "round " << round;
        // What may be missing is less than one chunk. With one block, 1024 bytes give two chunks
        // of 384, or 768 bytes, and 256 are dropped; 768 + 384 still reaches 1024. More blocks may
        // arrive before the stop, so this is a lower bound.
        EXPECT_GE(output->bytes().size() + 384, std::size_t{1024} * (1 + round * 7)) << "round " << round;
    }
}

// The same race with conversion on: the converter is never entered by two threads either.
TEST(AudioRecorderRaceTest, StopRacingAFastIOThreadWithConversion) {
    testing::LoggerCapture log;
    for (int round = 0; round < 10; ++round) {
        testing::SimulatedAudioSystem audio;
        auto output = std::make_shared<RecordingOutputHandler>();
        // 512 stereo frames per block against chunks of 480 frames, so each callback completes at
        // least one chunk and the converter is busy when the stop comes.
        const auto device = audio.addDevice(DeviceScript()
                                                .withFormat(testing::float32Format(48000, 2))
                                                .withBlocks({IOBlock::floats(std::vector<float>(1024, 0.5f))})
                                                .repeating());
        auto created = AudioRecorder::create(audio, device, output, 16000.0, 0.01, noSleep);
        ASSERT_TRUE(created.hasValue());
        auto recorder = std::move(created).value();
        ASSERT_TRUE(recorder->startRecording().hasValue());
        ASSERT_TRUE(audio.waitForDeliveredBlocks(device, static_cast<std::size_t>(5 + round * 11)));
        recorder->stopRecording();
        // Chunk sizes and contents are not compared here, since the resampler holds frames back
        // and its last piece may be shorter. The order around the stream stop must hold all the
        // same.
        EXPECT_EQ(output->audioAfterStop(), 0u) << "round " << round;
        EXPECT_EQ(output->events().back(), Event::streamStop) << "round " << round;
    }
}

}  // namespace
}  // namespace tavrin
