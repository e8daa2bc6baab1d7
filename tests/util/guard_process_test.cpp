// The guard process unit on both of its sides. The starter's side runs stand-in shell scripts: what
// it sends arrives a line each, a guard that ended or was killed is noticed and named, one that
// ended is reaped, and a starter killed by SIGKILL leaves its guard with every record and the end
// of them. The guard's side reads its records from the records descriptor, which each case swaps
// for a socket of its own.

#include "util/guard_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scratch_directory.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class GuardProcessTest : public ::testing::Test {
  protected:
    // Waits until `name` exists and ends with a line break (a script writes it last).
    std::string awaitFile(const std::string& name) {
        for (int attempt = 0; attempt < 250; ++attempt) {
            const std::string text = dir_.read(name);
            if (!text.empty() && text.back() == '\n') {
                return text;
            }
            std::this_thread::sleep_for(20ms);
        }
        return dir_.read(name);
    }
    // Waits until the guard process has ended, as an event loop watches for it.
    static bool ended(const GuardProcess& guard) {
        pollfd watch{guard.endWatch(), POLLIN, 0};
        return ::poll(&watch, 1, 5000) == 1;
    }

    testing::ScratchDirectory dir_;
};

TEST_F(GuardProcessTest, RecordsArriveALineEachAndAGuardThatEndsIsReaped) {
    pid_t pid = -1;
    {
        // The destructor's wait is long here so that a slow machine cannot fail the reaping check;
        // it returns as soon as the guard exits.
        GuardProcess guard("tavrin-test-guard", "the test guard", 10s);
        ASSERT_TRUE(guard.start(dir_.script("echo $$ > pid; exec cat <&3 > records")));
        ASSERT_TRUE(guard.send("S 1 a name"));
        const auto broken = guard.send("M 2\nD");
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error(), "a record for the test guard holds a line break");
        ASSERT_TRUE(guard.send(""));
        ASSERT_TRUE(guard.send("D"));
        EXPECT_TRUE(guard.running());
        pid = std::stoi(awaitFile("pid"));
    }
    EXPECT_EQ(dir_.read("records"), "S 1 a name\n\nD\n");
    // Already collected: no zombie left behind.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

struct EndCase {
    const char* name;
    const char* body;
    const char* how;
};

class GuardEndTest : public GuardProcessTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(GuardEndTest, AGuardThatEndedIsNoticedAndNamedAndTellingItFailsWithoutSigpipe) {
    GuardProcess guard("tavrin-test-guard", "the test guard", 100ms);
    // The starter ignores SIGTERM (tavrin ignores SIGPIPE); the guard must not inherit that.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &before);
    const auto started = guard.start(dir_.script(GetParam().body));
    ::sigaction(SIGTERM, &before, nullptr);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(ended(guard));
    // The caller has SIGPIPE at its default: a plain write to the gone guard would end this test.
    const auto told = guard.send("S 1 a");
    ASSERT_FALSE(told);
    EXPECT_EQ(told.error(), "the test guard has gone");
    EXPECT_EQ(guard.collect(), GetParam().how);
    EXPECT_FALSE(guard.running());
    EXPECT_EQ(guard.socket(), -1);
    // Once only: a guard that went is not started again behind its owner's back.
    EXPECT_TRUE(guard.start(dir_.script("exit 0")));
    EXPECT_FALSE(guard.running());
}

INSTANTIATE_TEST_SUITE_P(Ends, GuardEndTest,
                         ::testing::Values(EndCase{"Exited", "exit 3", "exited with status 3"},
                                           EndCase{"Killed", "kill -KILL $$", "killed by SIGKILL"},
                                           EndCase{"Terminated", "kill -TERM $$", "killed by SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guard is collected on an event loop's thread, with its lock held: a guard that closed its end
// but runs on is not waited for, and its end of file is not taken for its end.
TEST_F(GuardProcessTest, CollectingAGuardThatClosedItsRecordsButRunsOnDoesNotWait) {
    GuardProcess guard("tavrin-test-guard", "the test guard", 100ms);
    ASSERT_TRUE(guard.start(dir_.script("echo $$ > pid; exec 3>&-; exec sleep 10")));
    pollfd closed{guard.socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 5000), 1);
    pollfd endWatch{guard.endWatch(), POLLIN, 0};
    EXPECT_EQ(::poll(&endWatch, 1, 0), 0) << "a guard that runs on was taken for ended";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(guard.collect(), "closed its records");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "collecting waited for the guard";
    EXPECT_FALSE(guard.running());
    ::kill(std::stoi(awaitFile("pid")), SIGKILL);  // the destructor reaps it
}

TEST_F(GuardProcessTest, AGuardThatCannotStartIsAnErrorWithItsReason) {
    GuardProcess guard("tavrin-test-guard", "the test guard", 100ms);
    const auto started = guard.start((dir_.path() / "missing").string());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot start the test guard: No such file or directory");
    EXPECT_TRUE(guard.started());
    EXPECT_FALSE(guard.running());
    EXPECT_EQ(guard.send("S 1 a").error(), "the test guard has gone");
}

// What the guard is for: its starter dies by SIGKILL, and it still gets all it was told and then
// the end of it, so that it can put things back. Another guard of the same starter must not hold
// the first one's socket open.
TEST_F(GuardProcessTest, AStarterKilledBySigkillLeavesItsGuardWithEveryRecordAndTheEnd) {
    const std::string first = dir_.script("cat <&3 > records; echo ended > first-ended", "first.sh");
    const std::string second = dir_.script("exec cat <&3 > /dev/null", "second.sh");
    // Made in the starter, where they stay until it is killed.
    std::optional<GuardProcess> guard;
    std::optional<GuardProcess> other;
    const testing::PausedChild starter = testing::forkAndPause([&] {
        guard.emplace("tavrin-test-guard", "the test guard", 100ms);
        other.emplace("tavrin-test-guard", "the other test guard", 100ms);
        return guard->start(first) && other->start(second) && guard->send("S 7 tavrin-mute.1") &&
               guard->send("M 12 3");
    });
    ASSERT_GT(starter.pid, 0);
    ::kill(starter.pid, SIGKILL);
    ::waitpid(starter.pid, nullptr, 0);
    ASSERT_TRUE(starter.setUp) << "the starter could not start or tell its guards";
    EXPECT_EQ(awaitFile("first-ended"), "ended\n") << "the guard never saw the end of its records";
    EXPECT_EQ(dir_.read("records"), "S 7 tavrin-mute.1\nM 12 3\n");
}

// --- The guard's side ---------------------------------------------------------------------------

// Puts `fd` on the records descriptor for as long as it lives, and what was there back after.
class OnRecordsDescriptor {
  public:
    explicit OnRecordsDescriptor(int fd)
        : saved_(::fcntl(GuardProcess::kRecordsDescriptor, F_DUPFD_CLOEXEC, 10)) {
        ::dup2(fd, GuardProcess::kRecordsDescriptor);
    }
    ~OnRecordsDescriptor() {
        if (saved_ >= 0) {
            ::dup2(saved_, GuardProcess::kRecordsDescriptor);
            ::close(saved_);
        } else {
            ::close(GuardProcess::kRecordsDescriptor);
        }
    }
    OnRecordsDescriptor(const OnRecordsDescriptor&) = delete;
    OnRecordsDescriptor& operator=(const OnRecordsDescriptor&) = delete;

  private:
    int saved_;
};

// A socket pair (or pipe) with both ends above the records descriptor, so that putting one end on
// it never closes the other.
std::pair<UniqueFd, UniqueFd> pairAbove(bool socket) {
    int ends[2] = {-1, -1};
    const int made =
        socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC);
    EXPECT_EQ(made, 0) << std::strerror(errno);
    auto above = [](int fd) {
        UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
        ::close(fd);
        return moved;
    };
    return {above(ends[0]), above(ends[1])};
}

struct ReadCase {
    const char* name;
    std::vector<std::string> writes;  // each written on its own, a moment after the one before
    std::vector<std::string> records;
};

class ReadRecordsTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRecordsTest, EveryWholeLineIsOneRecordInOrder) {
    auto [ours, theirs] = pairAbove(true);
    ASSERT_TRUE(ours.valid() && theirs.valid());
    std::vector<std::string> records;
    {
        OnRecordsDescriptor swapped(theirs.get());
        theirs.reset();
        std::thread starter([&ours = ours] {
            for (const std::string& chunk : GetParam().writes) {
                EXPECT_EQ(::send(ours.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(chunk.size()));
                std::this_thread::sleep_for(10ms);
            }
            ours.reset();
        });
        GuardProcess::readRecords([&](const std::string& record) { records.push_back(record); });
        starter.join();
    }
    EXPECT_EQ(records, GetParam().records);
}

const std::string kLong(10000, 'x');  // longer than one read

INSTANTIATE_TEST_SUITE_P(
    Writes, ReadRecordsTest,
    ::testing::Values(
        ReadCase{"SeveralInOneWrite", {"S 1 a\nM 2 3\nD\n"}, {"S 1 a", "M 2 3", "D"}},
        ReadCase{"SplitAcrossWrites", {"S 1 a", "b\nM", " 2 3\n\nD\n"}, {"S 1 ab", "M 2 3", "", "D"}},
        ReadCase{"LongerThanARead", {"P 1 " + kLong + "\n", "C 1\n"}, {"P 1 " + kLong, "C 1"}},
        // A starter that died in the middle of a record never sent it.
        ReadCase{"AnUnfinishedLastLineIsNoRecord", {"S 1 a\nS 2 b"}, {"S 1 a"}}, ReadCase{"Nothing", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

enum class OnDescriptor { socket, pipe, nothing };

struct MarkerCase {
    const char* name;
    const char* argv0;
    OnDescriptor records;
    bool guard;
};

class IsGuardTest : public ::testing::TestWithParam<MarkerCase> {};

// Only a process started as the guard becomes one: its name alone, which a user could give, is not
// enough without the records socket.
TEST_P(IsGuardTest, NeedsTheNameAndTheRecordsSocket) {
    const auto [reading, writing] = pairAbove(GetParam().records == OnDescriptor::socket);
    ASSERT_TRUE(reading.valid() && writing.valid());
    OnRecordsDescriptor swapped(reading.get());
    if (GetParam().records == OnDescriptor::nothing) {
        ::close(GuardProcess::kRecordsDescriptor);
    }
    EXPECT_EQ(GuardProcess::isGuard(GetParam().argv0, "tavrin-test-guard"), GetParam().guard);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, IsGuardTest,
    ::testing::Values(MarkerCase{"NameAndSocket", "tavrin-test-guard", OnDescriptor::socket, true},
                      MarkerCase{"OtherName", "tavrin", OnDescriptor::socket, false},
                      MarkerCase{"LongerName", "tavrin-test-guard-2", OnDescriptor::socket, false},
                      MarkerCase{"NoName", nullptr, OnDescriptor::socket, false},
                      MarkerCase{"PipeNotSocket", "tavrin-test-guard", OnDescriptor::pipe, false},
                      MarkerCase{"NothingOnTheDescriptor", "tavrin-test-guard", OnDescriptor::nothing,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
