#include "cli/binary_audio_output_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_logger.h"
#include "support/test_pipe.h"

namespace tavrin {
namespace {

using Pipe = testing::TestPipe;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
    }
    return bytes;
}

TEST(BinaryAudioOutputHandlerTest, ChunksArriveWholeInOrderWithNothingBetween) {
    Pipe pipe;
    BinaryAudioOutputHandler handler(pipe.writeFd());
    const auto first = pattern(1000, 1);
    const auto second = pattern(24, 2);
    handler.handleAudioData(first.data(), static_cast<std::int64_t>(first.size()));
    handler.handleAudioData(second.data(), 0);  // nothing, and no system call that could block
    handler.handleAudioData(second.data(), -5);
    handler.handleAudioData(second.data(), static_cast<std::int64_t>(second.size()));

    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(pipe.read(expected.size()), expected);
    ::fcntl(pipe.readFd(), F_SETFL, O_NONBLOCK);
    std::uint8_t extra;
    EXPECT_EQ(::read(pipe.readFd(), &extra, 1), -1) << "nothing may follow the chunks";
}

TEST(BinaryAudioOutputHandlerTest, DefaultDescriptorIsStandardOutput) {
    EXPECT_EQ(BinaryAudioOutputHandler().fd(), 1);
}

void noteSignal(int) {}

// A chunk far larger than the pipe goes out in partial writes, and writes and waits interrupted by a
// signal (installed without SA_RESTART, so they fail with EINTR) are repeated: every byte arrives
// once, in order.
TEST(BinaryAudioOutputHandlerTest, PartialAndInterruptedWritesLoseAndDoubleNothing) {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    ::fcntl(pipe.writeFd(), F_SETPIPE_SZ, 4096);
    auto handler = std::make_unique<BinaryAudioOutputHandler>(pipe.writeFd());
    const auto chunk = pattern(3 * 1024 * 1024 + 7, 9);

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        handler->handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        writing = false;
        // The reader sees the end, even when bytes went missing, once every writing end is closed:
        // the handler's own one of the pipe too.
        handler.reset();
        pipe.closeWriteEnd();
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
    for (ssize_t n; (n = ::read(pipe.readFd(), block, sizeof block)) != 0;) {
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

// The two ends of a pipe or of a stream socket, as a host hands them out.
struct Channel {
    const char* name;
    bool socket;
    bool hostNonBlocking;  // the host's own descriptor has O_NONBLOCK set
};

class StdoutChannelTest : public ::testing::TestWithParam<Channel> {
  protected:
    void SetUp() override {
        int fds[2];
        if (GetParam().socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            const int small = 4096;
            ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        } else {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        }
        readFd = fds[0];
        writeFd = fds[1];
        if (GetParam().hostNonBlocking) {
            ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
        }
        hostFlags = ::fcntl(writeFd, F_GETFL);
        ::fcntl(readFd, F_SETFL, O_NONBLOCK);  // the test's own end
    }
    void TearDown() override {
        ::close(readFd);
        ::close(writeFd);
    }
    // Everything the reader can get now, without waiting.
    std::vector<std::uint8_t> readAvailable() const {
        std::vector<std::uint8_t> got;
        std::uint8_t block[65536];
        for (ssize_t n; (n = ::read(readFd, block, sizeof block)) > 0;) {
            got.insert(got.end(), block, block + n);
        }
        return got;
    }

    int readFd = -1;
    int writeFd = -1;
    int hostFlags = 0;
};

// A reader that is slow for a moment loses nothing: the write waits for room, however the host
// set up its descriptor, and the host's flags are left as they were.
TEST_P(StdoutChannelTest, ASlowReaderLosesNothing) {
    BinaryAudioOutputHandler handler(writeFd);
    const auto chunk = pattern(64 * 1024, 5);
    std::thread writer(
        [&] { handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::uint8_t> got;
    while (got.size() < chunk.size()) {
        const auto more = readAvailable();
        got.insert(got.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    EXPECT_TRUE(got == chunk) << "bytes lost, doubled or reordered";
    EXPECT_EQ(handler.bytesNotDelivered(), 0);
    EXPECT_EQ(::fcntl(writeFd, F_GETFL), hostFlags) << "the host's descriptor flags changed";
}

// A reader that reads nothing cannot hold up a stop: once the deadline has passed, what does not
// fit is dropped and counted, later chunks do not wait either, and a chunk that finds room again
// goes out from its first byte. The count comes in an error line before the stream stop.
TEST_P(StdoutChannelTest, AfterTheStopDeadlineWhatFindsNoRoomIsDroppedAndCounted) {
    testing::LoggerCapture log;
    BinaryAudioOutputHandler handler(writeFd);
    handler.stopWritingBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    const auto big = pattern(256 * 1024, 6);
    handler.handleAudioData(big.data(), static_cast<std::int64_t>(big.size()));  // returns by the deadline
    handler.handleAudioData(big.data(), static_cast<std::int64_t>(big.size()));  // returns at once
    const auto delivered = readAvailable();
    ASSERT_FALSE(delivered.empty());
    ASSERT_LT(delivered.size(), big.size());
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), big.begin())) << "the head of the first chunk";
    EXPECT_EQ(handler.bytesNotDelivered(), static_cast<std::int64_t>(2 * big.size() - delivered.size()));

    const auto small = pattern(100, 7);
    handler.handleAudioData(small.data(), static_cast<std::int64_t>(small.size()));
    EXPECT_EQ(readAvailable(), small);
    EXPECT_EQ(::fcntl(writeFd, F_GETFL), hostFlags) << "the host's descriptor flags changed";

    handler.handleStreamStop();
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].type, MessageType::error);
    EXPECT_EQ(lines[0].message, "Not all audio reached standard output");
    EXPECT_EQ(lines[0].value("bytes_not_delivered"), std::to_string(2 * big.size() - delivered.size()));
    EXPECT_EQ(lines[0].value("reason"), "standard output was not read in time for the stop");
    EXPECT_EQ(lines[1].type, MessageType::streamStop);
}

INSTANTIATE_TEST_SUITE_P(Channels, StdoutChannelTest,
                         ::testing::Values(Channel{"pipe", false, false},
                                           Channel{"nonBlockingPipe", false, true},
                                           Channel{"socket", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that fails drops the rest of its chunk and is counted; the stream stop names the cause.
TEST(BinaryAudioOutputHandlerTest, AFailedWriteIsCountedAndReportedAtTheStreamStop) {
    testing::LoggerCapture log;
    BinaryAudioOutputHandler closed(-1);  // EBADF: returns at once
    const auto chunk = pattern(100, 4);
    closed.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    EXPECT_EQ(closed.bytesNotDelivered(), 100);
    closed.handleStreamStop();
    const auto errors = log->linesWithMessage("Not all audio reached standard output");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("reason"), "a write to standard output failed");
}

// A regular file is written where its offset stands (the host may have written before us), not
// opened again from its start.
TEST(BinaryAudioOutputHandlerTest, ARegularFileIsAppendedAtItsOffset) {
    char path[] = "/tmp/tavrin-output-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    BinaryAudioOutputHandler handler(fd);
    const auto chunk = pattern(5000, 8);
    handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    std::vector<std::uint8_t> got(4 + chunk.size() + 1);
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(4 + chunk.size()));
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), got.begin() + 4));
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "head");
    ::close(fd);
}

TEST(BinaryAudioOutputHandlerTest, StreamEventsGoToTheLoggerNotTheAudioDescriptor) {
    testing::LoggerCapture capture;
    Pipe pipe;
    BinaryAudioOutputHandler handler(pipe.writeFd());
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

    ::fcntl(pipe.readFd(), F_SETFL, O_NONBLOCK);
    std::uint8_t byte;
    EXPECT_EQ(::read(pipe.readFd(), &byte, 1), -1);
}

}  // namespace
}  // namespace tavrin
