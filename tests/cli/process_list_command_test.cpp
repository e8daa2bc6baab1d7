/*
 * Runs the process list command against scripted polls and checks the exact bytes it puts into a
 * pipe. A test builds the command from a list source and a write descriptor; watch tests add a
 * sleeper, which replaces real waiting and also ends the loop. Control in a watch goes from poll
 * to write to sleep, so the number of sleeps allowed fixes the number of polls. The drained pipe
 * then shows which polls produced a line, and the captured log shows the failures.
 */
#include "cli/process_list_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>

#include "support/recording_logger.h"
#include "support/test_pipe.h"

namespace tavrin {
namespace {

using testing::LoggerCapture;

using Pipe = testing::TestPipe;

const AudioProcessInfo kPlayer{{10, 11}, "Player", "org.x.Player", true};
const AudioProcessInfo kRecorder{{20}, "Recorder", "", false};

// Hands out the scripted lists one per poll, repeating the last.
ProcessListCommand::ListSource script(std::vector<std::vector<AudioProcessInfo>> polls) {
    // The queue is shared, so copies of the returned source advance the same script. At least one
    // list is needed, because front() on an empty deque is undefined; script({{}}) passes one list
    // that is itself empty.
    auto queue = std::make_shared<std::deque<std::vector<AudioProcessInfo>>>(polls.begin(), polls.end());
    return [queue] {
        auto front = queue->front();
        // The last list stays in the queue, which lets a watch poll more often than the script has
        // entries.
        if (queue->size() > 1) {
            queue->pop_front();
        }
        return front;
    };
}

// Records the sleeps and ends the loop after `polls` of them.
struct SleepRecorder {
    // Shared with the sleeper, so the test can still read the sleeps after the command has taken
    // the function.
    std::shared_ptr<std::vector<double>> sleeps = std::make_shared<std::vector<double>>();
    ProcessListCommand::Sleeper sleeper(std::size_t polls) {
        return [sleeps = sleeps, polls](double seconds) {
            sleeps->push_back(seconds);
            // False ends the watch. With polls = 2 the first sleep gives 1 < 2 and goes on, the
            // second gives 2 < 2 and stops, so the source is polled twice.
            return sleeps->size() < polls;
        };
    }
};

TEST(ProcessListCommandTest, RunOnceWritesOneCompactLine) {
    Pipe pipe;
    ProcessListCommand command(script({{kPlayer, kRecorder}}), pipe.writeFd());
    EXPECT_EQ(command.runOnce(), 0);
    EXPECT_EQ(pipe.drain(),
              R"({"sources":[{"pids":[10,11],"name":"Player","bundleId":"org.x.Player","isPlaying":true},)"
              R"({"pids":[20],"name":"Recorder","bundleId":"","isPlaying":false}]})"
              "\n");
}

TEST(ProcessListCommandTest, AnEmptyListIsTheEmptySourcesDocument) {
    Pipe pipe;
    ProcessListCommand command(script({{}}), pipe.writeFd());
    EXPECT_EQ(command.runOnce(), 0);
    EXPECT_EQ(pipe.drain(), "{\"sources\":[]}\n");
}

TEST(ProcessListCommandTest, NamesFromOtherProgramsStayOneValidJsonLine) {
    const std::string hostile = std::string("a\"b\nc\\d\x01") + "\xFF\xC3" + "/e\xE2\x82";
    Pipe pipe;
    ProcessListCommand command(script({{{{5}, hostile, hostile, true}}}), pipe.writeFd());
    ASSERT_EQ(command.runOnce(), 0);
    const std::string out = pipe.drain();
    // The newline inside the name must come out escaped, leaving the terminator as the one raw
    // newline.
    ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
    const auto parsed = AudioProcessList::fromJson(Json::parse(out));
    ASSERT_TRUE(parsed.has_value());
    // The stray FF and the lone C3 each become one U+FFFD (EF BF BD), while the cut-off sequence
    // E2 82 becomes a single one for both bytes.
    const std::string replaced = "a\"b\nc\\d\x01\xEF\xBF\xBD\xEF\xBF\xBD/e\xEF\xBF\xBD";
    EXPECT_EQ(parsed->sources.at(0).name, replaced);
    EXPECT_EQ(parsed->sources.at(0).bundleId, replaced);
}

TEST(ProcessListCommandTest, WatchWritesTheFirstListAtOnceAndThenOnlyChanges) {
    Pipe pipe;
    SleepRecorder recorder;
    const AudioProcessInfo stopped{{10, 11}, "Player", "org.x.Player", false};
    // same, same, playing state changes, same, changes back, a PID joins
    ProcessListCommand command(script({{kPlayer},
                                       {kPlayer},
                                       {stopped},
                                       {stopped},
                                       {kPlayer},
                                       {{{10, 11, 12}, "Player", "org.x.Player", true}}}),
                               pipe.writeFd(), recorder.sleeper(6));
    EXPECT_EQ(command.watch(1000), 0);
    const std::string a = encodeProcessList({{kPlayer}});
    const std::string b = encodeProcessList({{stopped}});
    const std::string c = encodeProcessList({{{{10, 11, 12}, "Player", "org.x.Player", true}}});
    // Polls 1, 3, 5 and 6 write. The third line equals the first, so the comparison is with the
    // last list written and not with all earlier ones.
    EXPECT_EQ(pipe.drain(), a + "\n" + b + "\n" + a + "\n" + c + "\n");
}

TEST(ProcessListCommandTest, WatchSleepsTheIntervalButNeverLessThanATenthOfASecond) {
    const std::vector<std::pair<std::int64_t, double>> cases = {
        {1000, 1.0}, {2500, 2.5}, {100, 0.1}, {150, 0.15},
        {50, 0.1},   {0, 0.1},    {-5, 0.1},  {std::numeric_limits<std::int32_t>::min(), 0.1}};
    for (const auto& [intervalMs, seconds] : cases) {
        Pipe pipe;
        SleepRecorder recorder;
        ProcessListCommand command(script({{}}), pipe.writeFd(), recorder.sleeper(2));
        command.watch(intervalMs);
        EXPECT_EQ(*recorder.sleeps, (std::vector<double>{seconds, seconds})) << intervalMs;
        EXPECT_EQ(pipe.drain(), "{\"sources\":[]}\n") << intervalMs;
    }
}

TEST(ProcessListCommandTest, AListThatCannotBeMadeBecomesTheEmptyDocumentAndIsLoggedEachPoll) {
    LoggerCapture log;
    Pipe pipe;
    SleepRecorder recorder;
    ProcessListCommand command([]() -> std::vector<AudioProcessInfo> { throw std::runtime_error("broken"); },
                               pipe.writeFd(), recorder.sleeper(3));
    EXPECT_EQ(command.watch(100), 0);
    // Three polls fail but one document appears, since the empty result counts as unchanged after
    // the first.
    EXPECT_EQ(pipe.drain(), "{\"sources\":[]}\n");
    const auto lines = log->linesWithMessage("Failed to encode the audio process list");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].type, MessageType::error);
    EXPECT_FALSE(lines[0].context.has_value());
}

TEST(ProcessListCommandTest, AClosedOutputEndsTheWatchWithAnError) {
    // With SIGPIPE ignored (a host may start us that way) the write fails instead of ending the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The disposition belongs to the whole process, so it is saved here and put back for the tests
    // that follow.
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    LoggerCapture log;
    Pipe pipe;
    pipe.closeReadEnd();
    SleepRecorder recorder;
    ProcessListCommand command(script({{kPlayer}}), pipe.writeFd(), recorder.sleeper(100));
    EXPECT_EQ(command.watch(100), 1);
    EXPECT_EQ(command.runOnce(), 1);
    ::sigaction(SIGPIPE, &previous, nullptr);
    // The watch gives up on the failed write before its first sleep; the two log lines come from
    // one write in watch and one in runOnce.
    EXPECT_TRUE(recorder.sleeps->empty());
    EXPECT_EQ(log->linesWithMessage("Failed to write the audio process list").size(), 2u);
}

}  // namespace
}  // namespace tavrin
