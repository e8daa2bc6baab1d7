#include "cli/binary_audio_output_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_logger.h"

namespace tavrin {
namespace {

// A pipe whose ends close with the test.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readFd = fds[0];
        writeFd = fds[1];
    }
    ~Pipe() {
        ::close(readFd);
        if (writeFd >= 0) {
            ::close(writeFd);
        }
    }
    std::vector<std::uint8_t> readAll(std::size_t expected) const {
        std::vector<std::uint8_t> got;
        std::uint8_t block[65536];
        while (got.size() < expected) {
            const ssize_t n = ::read(readFd, block, sizeof block);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), block, block + n);
        }
        return got;
    }
    int readFd = -1;
    int writeFd = -1;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
    }
    return bytes;
}

TEST(BinaryAudioOutputHandlerTest, ChunksArriveWholeInOrderWithNothingBetween) {
    Pipe pipe;
    BinaryAudioOutputHandler handler(pipe.writeFd);
    const auto first = pattern(1000, 1);
    const auto second = pattern(24, 2);
    handler.handleAudioData(first.data(), static_cast<std::int64_t>(first.size()));
    handler.handleAudioData(second.data(), 0);  // nothing, and no system call that could block
    handler.handleAudioData(second.data(), -5);
    handler.handleAudioData(second.data(), static_cast<std::int64_t>(second.size()));

    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(pipe.readAll(expected.size()), expected);
    ::fcntl(pipe.readFd, F_SETFL, O_NONBLOCK);
    std::uint8_t extra;
    EXPECT_EQ(::read(pipe.readFd, &extra, 1), -1) << "nothing may follow the chunks";
}

TEST(BinaryAudioOutputHandlerTest, DefaultDescriptorIsStandardOutput) {
    EXPECT_EQ(BinaryAudioOutputHandler().fd(), 1);
}

void noteSignal(int) {}

// A chunk far larger than the pipe goes out in partial writes, and writes interrupted by a signal
// (installed without SA_RESTART, so blocked writes fail with EINTR) are repeated: every byte
// arrives once, in order.
TEST(BinaryAudioOutputHandlerTest, PartialAndInterruptedWritesLoseAndDoubleNothing) {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    ::fcntl(pipe.writeFd, F_SETPIPE_SZ, 4096);
    BinaryAudioOutputHandler handler(pipe.writeFd);
    const auto chunk = pattern(3 * 1024 * 1024 + 7, 9);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        writing = false;
        ::close(pipe.writeFd);  // the reader sees the end, even when bytes went missing
        pipe.writeFd = -1;
    });
    const pthread_t writerThread = writer.native_handle();
    std::thread interrupter([&] {
        while (writing) {
            ::pthread_kill(writerThread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::uint8_t> got;
    std::uint8_t block[1500];
    for (ssize_t n; (n = ::read(pipe.readFd, block, sizeof block)) != 0;) {
        if (n > 0) {
            got.insert(got.end(), block, block + n);
        }
    }
    writer.join();
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_EQ(got.size(), chunk.size()) << "bytes lost or doubled";
    EXPECT_TRUE(got == chunk) << "bytes reordered";
}

// A write that fails (here: a full non-blocking pipe) drops the rest of that chunk and nothing
// else; the next chunk goes out from its first byte.
TEST(BinaryAudioOutputHandlerTest, FailedWriteDropsOnlyTheRestOfItsChunk) {
    Pipe pipe;
    const int capacity = ::fcntl(pipe.writeFd, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    ::fcntl(pipe.writeFd, F_SETFL, O_NONBLOCK);
    BinaryAudioOutputHandler handler(pipe.writeFd);

    const auto tooBig = pattern(static_cast<std::size_t>(capacity) * 3, 3);
    handler.handleAudioData(tooBig.data(), static_cast<std::int64_t>(tooBig.size()));  // must return
    const auto head = pipe.readAll(static_cast<std::size_t>(capacity));
    ASSERT_EQ(head.size(), static_cast<std::size_t>(capacity));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), tooBig.begin()));

    const auto next = pattern(100, 4);
    handler.handleAudioData(next.data(), static_cast<std::int64_t>(next.size()));
    EXPECT_EQ(pipe.readAll(next.size()), next);

    BinaryAudioOutputHandler closed(-1);  // EBADF: returns at once
    closed.handleAudioData(next.data(), static_cast<std::int64_t>(next.size()));
}

TEST(BinaryAudioOutputHandlerTest, StreamEventsGoToTheLoggerNotTheAudioDescriptor) {
    testing::LoggerCapture capture;
    Pipe pipe;
    BinaryAudioOutputHandler handler(pipe.writeFd);
    const AudioStreamMetadata metadata{16000.0,      1,          16, false, "audio", std::nullopt,
                                       std::nullopt, "pcm_s16le"};
    handler.handleMetadata(metadata);
    handler.handleStreamStart();
    handler.handleStreamStop();

    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].type, MessageType::metadata);
    ASSERT_TRUE(lines[0].data.has_value());
    EXPECT_EQ(*lines[0].data, metadata.toJson());
    EXPECT_EQ(lines[1].type, MessageType::streamStart);
    EXPECT_FALSE(lines[1].data.has_value());
    EXPECT_EQ(lines[2].type, MessageType::streamStop);
    EXPECT_FALSE(lines[2].data.has_value());

    ::fcntl(pipe.readFd, F_SETFL, O_NONBLOCK);
    std::uint8_t byte;
    EXPECT_EQ(::read(pipe.readFd, &byte, 1), -1);
}

}  // namespace
}  // namespace tavrin
