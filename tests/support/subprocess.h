#pragma once

// Runs a program as a child with its stdout and stderr on pipes, the way a host runs tavrin.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int code = -1;        // exit status when exited, signal number otherwise
};

class Subprocess {
  public:
    struct Options {
        std::vector<std::string> extraEnvironment;  // "NAME=value" entries added to ours
        bool captureStdout = true;                  // false: stdout goes to /dev/null
    };

    // Starts `program` with `arguments` (without the program itself).
    Subprocess(const std::string& program, const std::vector<std::string>& arguments, Options options);
    Subprocess(const std::string& program, const std::vector<std::string>& arguments)
        : Subprocess(program, arguments, Options{}) {}
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber) const;

    // Reads from the pipes until `done` holds or the timeout passes; true when `done` held.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits for a whole stderr line containing `needle`; true when it came.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
    // Waits until stdout holds at least `bytes` bytes.
    bool waitForStdoutBytes(std::size_t bytes, std::chrono::milliseconds timeout);

    // Waits for the child to end, reading what it writes (but not stdout while paused); true when
    // it ended within the timeout.
    bool waitForExit(std::chrono::milliseconds timeout);
    // Reads both pipes to their end and reaps the child; after the timeout the child is killed.
    ExitStatus finish(std::chrono::milliseconds timeout);

    // Stops reading stdout (the pipe fills and the child's writes block) until resumed.
    void pauseStdout(bool paused) { stdoutPaused_ = paused; }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    std::vector<std::string> errLines() const;
    // The index of the first stderr line that contains `needle`, or -1.
    int errLineIndex(const std::string& needle) const;
    // How many stderr lines contain `needle`.
    int errLineCount(const std::string& needle) const;

  private:
    void pumpOnce(std::chrono::milliseconds wait);
    bool reap(bool block);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool stdoutPaused_ = false;
    std::optional<ExitStatus> status_;
    std::string out_;
    std::string err_;
};

// Runs a program to its end and returns its status and output.
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
};
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     Subprocess::Options options = {});

// Forks a child that runs `setUp` and then waits to be killed: a process that dies, SIGKILL included,
// when the test chooses. Returns once the child has set up, with whether `setUp` succeeded; the
// caller kills and reaps it.
struct PausedChild {
    pid_t pid = -1;  // -1 when the fork failed
    bool setUp = false;
};
PausedChild forkAndPause(const std::function<bool()>& setUp);

}  // namespace tavrin::testing
