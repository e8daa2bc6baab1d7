#pragma once

// The capture pipeline. It reads the aggregate device's stream format, decides the output format
// (the device's own, or 16-bit integer audio at a requested rate through a converter), announces
// that format and the start of the stream, and registers an I/O callback on the device. Each
// callback appends the delivered bytes to the chunk ring and hands every whole chunk, converted or
// not, to the output handler. stopRecording() drains the whole chunks left, announces the end of
// the stream and stops the device.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/audio_buffer.h"
#include "core/audio_format_converter.h"
#include "core/audio_format_manager.h"
#include "core/audio_hardware.h"
#include "core/tavrin_error.h"
#include "output/audio_output_handler.h"
#include "util/expected.h"

namespace tavrin {

class AudioRecorder {
  public:
    // Reads the device format (waiting for the device to come alive; `sleep` stands in for the
    // pauses), sizes the chunk ring from it and, for a valid `convertToSampleRate`, makes the
    // converter. An invalid rate or a converter that cannot be made is logged and capture goes on
    // in the device format. Fails when the format cannot be read or cannot be cut into chunks
    // (deviceFormatUnavailable). The hardware must outlive the recorder.
    static Expected<std::unique_ptr<AudioRecorder>, TavrinError> create(
        hal::AudioHardware& hardware, hal::AudioObjectID deviceID,
        std::shared_ptr<AudioOutputHandler> outputHandler, std::optional<double> convertToSampleRate,
        double chunkDuration, const AudioFormatManager::Sleep& sleep = AudioFormatManager::sleepSeconds);

    // A recorder still started is stopped without announcing the end of the stream, so that the
    // device never calls into a recorder that is gone. Owners call stopRecording() first.
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // The format of the bytes handed to the output handler.
    const hal::AudioStreamBasicDescription& outputFormat() const { return finalFormat_; }
    bool isConverting() const { return converter_ != nullptr; }
    std::int64_t bytesPerChunk() const { return audioBuffer_->bytesPerChunk(); }

    // Announces the format and the stream start, then registers the I/O callback and starts the
    // device. On failure no callback stays registered and no stream stop follows.
    Expected<void, TavrinError> startRecording();

    // Hands on every whole chunk still buffered, announces the stream stop, then stops the device
    // and removes the callback. Every chunk completed before it began goes out before the stream
    // stop, none after. Call it once, from the thread that started recording.
    void stopRecording();

    // The device's I/O callback; the client data is the recorder.
    static hal::OSStatus ioProc(hal::AudioObjectID device, const hal::AudioTimeStamp* now,
                                const hal::AudioBufferList* inputData, const hal::AudioTimeStamp* inputTime,
                                hal::AudioBufferList* outputData, const hal::AudioTimeStamp* outputTime,
                                void* clientData);

    struct Key {
      private:
        friend class AudioRecorder;
        Key() = default;
    };
    AudioRecorder(Key, hal::AudioHardware& hardware, hal::AudioObjectID deviceID,
                  std::shared_ptr<AudioOutputHandler> outputHandler,
                  const hal::AudioStreamBasicDescription& format, AudioBuffer audioBuffer);

  private:
    void handleInput(const hal::AudioBufferList* inputData);
    // Hands every whole chunk in the ring to the output handler, through the converter when there is one.
    void drain();
    void removeIOProc();
    // Asks the device for I/O cycles of one chunk each.
    void requestChunkSizedBuffers();
    // Tells the device the rate of the stream the host reads, for its reports of lost audio.
    void tellHostRate();

    // Who may touch the ring, the converter and the output handler: the I/O callback while the gate
    // is open, the final drain once it has closed it.
    enum Gate : int { open, inCallback, closed };

    hal::AudioHardware& hardware_;
    const hal::AudioObjectID deviceID_;
    std::optional<hal::AudioDeviceIOProcID> ioProcID_;
    hal::AudioStreamBasicDescription deviceFormat_;
    hal::AudioStreamBasicDescription finalFormat_;
    std::optional<AudioBuffer> audioBuffer_;
    std::shared_ptr<AudioOutputHandler> outputHandler_;
    std::unique_ptr<AudioFormatConverter> converter_;
    std::atomic<int> gate_{open};
};

}  // namespace tavrin
