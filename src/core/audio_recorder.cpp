#include "core/audio_recorder.h"

#include <chrono>
#include <string>
#include <thread>

#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "util/text_format.h"

namespace tavrin {

Expected<std::unique_ptr<AudioRecorder>, TavrinError> AudioRecorder::create(
    hal::AudioHardware& hardware, hal::AudioObjectID deviceID,
    std::shared_ptr<AudioOutputHandler> outputHandler, std::optional<double> convertToSampleRate,
    double chunkDuration, const AudioFormatManager::Sleep& sleep) {
    auto format = AudioFormatManager::getDeviceFormat(hardware, deviceID, sleep);
    if (!format) {
        return unexpected(format.error());
    }
    auto buffer = AudioBuffer::create(format.value(), chunkDuration);
    if (!buffer) {
        logger()->error("Device format cannot be cut into chunks",
                        {{"device_id", std::to_string(deviceID)}, {"reason", buffer.error()}});
        return unexpected(TavrinError::deviceFormatUnavailable(deviceID));
    }
    auto recorder = std::make_unique<AudioRecorder>(Key(), hardware, deviceID, std::move(outputHandler),
                                                    format.value(), std::move(buffer).value());
    if (!convertToSampleRate) {
        return recorder;
    }
    const double rate = *convertToSampleRate;
    if (!AudioFormatConverter::isValidSampleRate(rate)) {
        logger()->error("Invalid sample rate", {{"sample_rate", formatDouble(rate)}});
        return recorder;
    }
    auto converter = AudioFormatConverter::toSampleRate(rate, format.value());
    if (!converter) {
        logger()->error("Failed to create audio converter, using original format",
                        {{"error", describe(converter.error())}});
        return recorder;
    }
    recorder->converter_ = std::move(converter).value();
    recorder->finalFormat_ = recorder->converter_->targetFormatDescription();
    logger()->info("Audio conversion enabled", {{"target_sample_rate", formatDouble(rate)}});
    return recorder;
}

AudioRecorder::AudioRecorder(Key, hal::AudioHardware& hardware, hal::AudioObjectID deviceID,
                             std::shared_ptr<AudioOutputHandler> outputHandler,
                             const hal::AudioStreamBasicDescription& format, AudioBuffer audioBuffer)
    : hardware_(hardware),
      deviceID_(deviceID),
      deviceFormat_(format),
      finalFormat_(format),
      audioBuffer_(std::move(audioBuffer)),
      outputHandler_(std::move(outputHandler)) {}

AudioRecorder::~AudioRecorder() {
    removeIOProc();
}

Expected<void, TavrinError> AudioRecorder::startRecording() {
    logger()->debug("Starting audio recording");
    // The device's own format: the line says so, and the metadata announces what the host reads.
    AudioFormatManager::logFormatInfo(deviceFormat_);
    const std::optional<AudioFormatManager::InputDevice> input =
        AudioFormatManager::getInputDevice(hardware_, deviceID_);
    if (input && input->echoCanceller) {
        logger()->info(texts::kEchoCancelling, {{std::string(texts::kEchoCancelKey), *input->echoCanceller}});
    }
    outputHandler_->handleMetadata(AudioFormatManager::createMetadata(finalFormat_, input));
    outputHandler_->handleStreamStart();

    requestChunkSizedBuffers();
    tellHostRate();

    logger()->debug("Creating IO proc");
    hal::AudioDeviceIOProcID procID = 0;
    const hal::OSStatus created =
        hardware_.AudioDeviceCreateIOProcID(deviceID_, &AudioRecorder::ioProc, this, &procID);
    if (created != hal::kAudioHardwareNoError) {
        return unexpected(TavrinError::ioProcCreationFailed(created));
    }
    ioProcID_ = procID;

    logger()->debug("Starting audio device");
    const hal::OSStatus started = hardware_.AudioDeviceStart(deviceID_, procID);
    if (started != hal::kAudioHardwareNoError) {
        removeIOProc();
        return unexpected(TavrinError::deviceStartFailed(started));
    }
    logger()->info("Audio device started successfully");
    return {};
}

void AudioRecorder::requestChunkSizedBuffers() {
    // A device that hands on one chunk per cycle wakes the I/O thread once per chunk, and each
    // chunk goes out as soon as its last frame is in. A device that keeps its own buffer size
    // works as well, only with more cycles.
    if (deviceFormat_.mBytesPerFrame == 0) {
        return;
    }
    const auto frames =
        static_cast<std::uint32_t>(audioBuffer_->bytesPerChunk() / deviceFormat_.mBytesPerFrame);
    const hal::AudioObjectPropertyAddress address{hal::kAudioDevicePropertyBufferFrameSize,
                                                  hal::kAudioObjectPropertyScopeGlobal,
                                                  hal::kAudioObjectPropertyElementMain};
    const hal::OSStatus status =
        hardware_.AudioObjectSetPropertyData(deviceID_, address, 0, nullptr, sizeof(frames), &frames);
    if (status != hal::kAudioHardwareNoError) {
        logger()->debug("The device keeps its own buffer size",
                        {{"requested_frames", std::to_string(frames)}, {"status", std::to_string(status)}});
    }
}

void AudioRecorder::tellHostRate() {
    const auto rate = static_cast<std::uint32_t>(finalFormat_.mSampleRate);
    const hal::AudioObjectPropertyAddress address{hal::kAudioDevicePropertyHostSampleRate,
                                                  hal::kAudioObjectPropertyScopeGlobal,
                                                  hal::kAudioObjectPropertyElementMain};
    // A device that does not take it counts what the host lost at its own rate: the host's own
    // unless the recorder converts.
    if (hardware_.AudioObjectSetPropertyData(deviceID_, address, 0, nullptr, sizeof(rate), &rate) !=
            hal::kAudioHardwareNoError &&
        converter_ != nullptr) {
        logger()->debug("The device counts lost audio at its own rate",
                        {{"host_rate", std::to_string(rate)}});
    }
}

void AudioRecorder::stopRecording() {
    // Close the gate: a callback in progress finishes first (the I/O thread never waits for this
    // thread; this thread waits at most for one callback), and later callbacks hand nothing on.
    for (int expected = open; !gate_.compare_exchange_weak(expected, closed, std::memory_order_acq_rel);
         expected = open) {
        if (expected == closed) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    drain();
    if (converter_ != nullptr) {
        // What the resampler holds back of the chunks drained is audio of the stream too.
        converter_->finish([this](const std::uint8_t* converted, std::int64_t size) {
            outputHandler_->handleAudioData(converted, size);
        });
    }
    outputHandler_->handleStreamStop();
    removeIOProc();
}

void AudioRecorder::removeIOProc() {
    if (ioProcID_) {
        // After the stop returns the callback is not running and is not called again.
        hardware_.AudioDeviceStop(deviceID_, *ioProcID_);
        hardware_.AudioDeviceDestroyIOProcID(deviceID_, *ioProcID_);
        ioProcID_.reset();
    }
}

hal::OSStatus AudioRecorder::ioProc(hal::AudioObjectID, const hal::AudioTimeStamp*,
                                    const hal::AudioBufferList* inputData, const hal::AudioTimeStamp*,
                                    hal::AudioBufferList*, const hal::AudioTimeStamp*, void* clientData) {
    auto* recorder = static_cast<AudioRecorder*>(clientData);
    // A strong exchange never fails spuriously: only a closed gate turns a callback away.
    int expected = open;
    if (!recorder->gate_.compare_exchange_strong(expected, inCallback, std::memory_order_acquire)) {
        return hal::kAudioHardwareNoError;
    }
    recorder->handleInput(inputData);
    recorder->gate_.store(open, std::memory_order_release);
    return hal::kAudioHardwareNoError;
}

void AudioRecorder::handleInput(const hal::AudioBufferList* inputData) {
    const hal::AudioBuffer* buffer =
        inputData != nullptr && inputData->mNumberBuffers > 0 ? &inputData->mBuffers[0] : nullptr;
    if (buffer == nullptr || buffer->mData == nullptr || buffer->mDataByteSize == 0) {
        logger()->error("Received empty audio buffer");
        return;
    }
    audioBuffer_->append(static_cast<const std::uint8_t*>(buffer->mData), buffer->mDataByteSize);
    drain();
}

void AudioRecorder::drain() {
    audioBuffer_->processChunks([this](const std::uint8_t* chunk, std::int64_t count) {
        if (converter_ == nullptr) {
            outputHandler_->handleAudioData(chunk, count);
            return;
        }
        // A chunk that yields no converted audio is not let through in the device format: the host
        // reads the announced format, and the resampler keeps the input for later chunks anyway.
        converter_->transform(chunk, count, [this](const std::uint8_t* converted, std::int64_t size) {
            outputHandler_->handleAudioData(converted, size);
        });
    });
}

}  // namespace tavrin
