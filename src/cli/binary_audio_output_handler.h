#pragma once

// The output handler of the command line: audio goes to a descriptor (standard output) as raw
// bytes, the stream events go to standard error through the process-wide logger.
//
// Writes wait for a slow reader, but never past the stop's deadline: a host that holds standard
// output open without reading cannot hold up a stop. On a pipe the handler writes through a
// non-blocking open file description of its own (opened through /proc/self/fd), on a socket with
// non-blocking sends, so the host's descriptor flags stay as they are. Regular files and
// terminals are written as they come.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "output/audio_output_handler.h"
#include "util/unique_fd.h"

namespace tavrin {

class BinaryAudioOutputHandler : public AudioOutputHandler {
  public:
    // Writes audio to `fd`, which it neither closes nor changes.
    explicit BinaryAudioOutputHandler(int fd = 1);

    // Writes every byte, waiting while the reader is slow, unless a write fails or the stop's
    // deadline has passed: then the rest of this chunk is dropped and counted. Runs on the audio
    // I/O thread; allocates nothing, takes no lock and logs nothing itself.
    void handleAudioData(const std::uint8_t* data, std::int64_t count) override;
    void handleMetadata(AudioStreamMetadata metadata) override;
    void handleStreamStart() override;
    // The stream stop; when audio was dropped, an error line with the number of bytes comes first.
    void handleStreamStop() override;

    // From `deadline` on, writes no longer wait: what the reader has no room for is dropped.
    // Called from the thread that stops the capture, while the I/O thread may be writing.
    void stopWritingBy(std::chrono::steady_clock::time_point deadline);

    // For the stopping thread: returns once the writer is neither waiting for the reader nor has
    // dropped a chunk in the last few milliseconds, or at `limit`. Audio still queued in the device
    // when a stop finds the host not reading then reaches the writer, which counts it, before the
    // recorder closes.
    void waitWhileBehind(std::chrono::steady_clock::time_point limit) const;

    int fd() const { return fd_; }
    // Bytes handed in that did not reach the descriptor.
    std::int64_t bytesNotDelivered() const { return notDelivered_.load(); }

  private:
    // One write or send that does not block on a pipe or a socket.
    long writeSome(const std::uint8_t* data, std::int64_t count);
    // Waits until the descriptor takes bytes again; false once the deadline has passed or when
    // the wait itself fails.
    bool waitUntilWritable();

    const int fd_;
    UniqueFd pipe_;  // the pipe behind fd_, opened again without blocking; invalid otherwise
    bool socket_ = false;
    std::atomic<std::int64_t> deadlineNs_{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> notDelivered_{0};
    std::atomic<bool> writeFailed_{false};  // a drop that the deadline did not cause
    std::atomic<bool> waiting_{false};      // a write waits for the reader
    std::atomic<std::int64_t> lastDropNs_{0};
};

}  // namespace tavrin
