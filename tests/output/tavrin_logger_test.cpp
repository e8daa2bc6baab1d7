/*
 * Checks the JSON line logger by giving it the write end of a pipe and parsing what comes out of
 * the read end. Reading finishes only at end of file, so the write end has to be closed: tests
 * with little output log first and let readLines close it, while the concurrent test drains on a
 * second thread as its writers log. The last test uses no pipe; it swaps the process-wide logger
 * and puts the original back.
 */
#include "output/tavrin_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// A logger writing into a pipe whose lines the test reads back.
class LoggerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        // Large enough that the writers never block on a test that reads only at the end.
        ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        // The logger gets only the descriptor number; the fixture closes it, in readLines, in the
        // concurrent test or in TearDown.
        logger_ = std::make_unique<StderrJSONLogger>(fds_[1]);
    }
    void TearDown() override {
        ::close(fds_[0]);
        // A value of -1 means a test has already closed the write end. Closing the old number
        // again could hit an unrelated descriptor that has since reused it.
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
        }
    }

    // Closes the write end, then reads every line.
    std::vector<std::string> readLines() {
        ::close(fds_[1]);
        fds_[1] = -1;
        return drainLines();
    }

    // Reads lines until the write end is closed.
    std::vector<std::string> drainLines() {
        std::string all;
        char buffer[65536];
        ssize_t n;
        // read returns 0 only once no write end is open, so with fds_[1] still open and nobody
        // closing it this loop would block forever.
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        // The loop below drops text after the last line feed, so an unfinished line has to be
        // caught here.
        EXPECT_TRUE(all.empty() || all.back() == '\n');
        std::vector<std::string> lines;
        std::size_t start = 0;
        // For "a\nb\n" the first end is 1, giving "a" and start 2; the next end is 3, giving "b"
        // and start 4, where the search finds nothing.
        for (std::size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    int fds_[2] = {-1, -1};
    std::unique_ptr<StderrJSONLogger> logger_;
};

TEST_F(LoggerFixture, LogLinesCarryMessageAndOptionalContext) {
    logger_->info("Starting Tavrin...");
    logger_->debug("Allocated converter buffers",
                   {{"input_frame_capacity", "9600"}, {"output_frame_capacity", "3200"}});
    // An empty context differs from none: it must still be written as an empty object, while the
    // first line has no context key.
    logger_->error("empty context", LogContext{});
    const auto lines = readLines();
    ASSERT_EQ(lines.size(), 3u);

    const auto first = Json::parse(lines[0]);
    EXPECT_EQ(first["message_type"], "info");
    EXPECT_EQ(first["data"], Json::parse(R"({"message":"Starting Tavrin..."})"));

    const auto second = Json::parse(lines[1]);
    EXPECT_EQ(second["message_type"], "debug");
    EXPECT_EQ(second["data"]["context"]["output_frame_capacity"], "3200");
    // Looking keys up in the parsed object would not show their order, so the raw text is
    // searched.
    EXPECT_NE(lines[1].find(R"("context":{"input_frame_capacity":"9600","output_frame_capacity":"3200"})"),
              std::string::npos);

    const auto third = Json::parse(lines[2]);
    EXPECT_EQ(third["message_type"], "error");
    EXPECT_EQ(third["data"]["context"], Json::object());
}

TEST_F(LoggerFixture, MarkersHaveNoDataKeyAndTimestampsAreUtcMilliseconds) {
    logger_->writeMessage(MessageType::streamStart);
    logger_->writeMessage(MessageType::streamStop);
    const auto lines = readLines();
    ASSERT_EQ(lines.size(), 2u);
    // The pattern is anchored at both ends and closes the object right after message_type, which
    // leaves no room for a data key.
    const std::regex shape(
        R"re(^\{"timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z","message_type":"stream_(start|stop)"\}$)re");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
}

TEST_F(LoggerFixture, AwkwardTextStaysOneValidLine) {
    // The final \xc3 opens a two-byte sequence that the end of the string cuts off, so it counts
    // as a third invalid byte.
    logger_->info("line\nfeed \"quoted\" back\\slash", {{"name", "bad \xff\xfe utf8 \xc3"}});
    const auto lines = readLines();
    ASSERT_EQ(lines.size(), 1u);
    const auto json = Json::parse(lines[0]);
    EXPECT_EQ(json["data"]["message"], "line\nfeed \"quoted\" back\\slash");
    // Invalid bytes become U+FFFD rather than losing the line.
    EXPECT_EQ(json["data"]["context"]["name"], "bad \xef\xbf\xbd\xef\xbf\xbd utf8 \xef\xbf\xbd");
}

TEST_F(LoggerFixture, ConcurrentLoggersNeverInterleaveLines) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 500;
    // Long lines: a pipe takes writes above PIPE_BUF in pieces unless the logger keeps them whole.
    const std::string padding(6000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                logger_->debug(
                    "line",
                    {{"thread", std::to_string(t)}, {"index", std::to_string(i)}, {"padding", padding}});
            }
        });
    }
    // 4000 lines with 6000 bytes of padding each come to over 24 MB, far more than the pipe holds.
    // The reader must therefore run before the joins, or the writers would block and never finish.
    std::vector<std::string> lines;
    std::thread reader([&] { lines = drainLines(); });
    for (auto& thread : threads) {
        thread.join();
    }
    ::close(fds_[1]);
    // Closed only after every writer has joined; this is what ends the reader's loop.
    fds_[1] = -1;
    reader.join();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> nextIndex(kThreads, 0);
    for (const auto& line : lines) {
        const auto json = Json::parse(line);  // throws on a torn line
        const int thread = std::stoi(json["data"]["context"]["thread"].get<std::string>());
        // Threads may alternate freely, but each one's own lines must arrive as 0, 1, 2 and so on.
        // Together with the total count, this rules out lost and repeated lines.
        EXPECT_EQ(std::stoi(json["data"]["context"]["index"].get<std::string>()), nextIndex[thread]++);
    }
}

TEST(TavrinLoggingTest, DefaultLoggerIsTheStderrLoggerAndCanBeReplaced) {
    const auto original = TavrinLogging::logger();
    ASSERT_NE(original, nullptr);
    EXPECT_NE(dynamic_cast<StderrJSONLogger*>(original.get()), nullptr);
    EXPECT_EQ(TavrinLogging::logger(), original);

    struct Silent : TavrinLogger {
        void log(MessageType, std::string_view, const LogContext*) override { ++calls; }
        int calls = 0;
    };
    auto silent = std::make_shared<Silent>();
    TavrinLogging::setLogger(silent);
    logger()->info("x");
    // A logger without its own writeMessage drops markers without error.
    logger()->writeMessage(MessageType::streamStart);
    // The logger is shared by the whole process, so it is restored before the check.
    TavrinLogging::setLogger(original);
    // One call means that info reached log and the marker did not.
    EXPECT_EQ(silent->calls, 1);
}

}  // namespace
}  // namespace tavrin
