/*
 * Runs a child process and gathers its stdout and stderr in two strings. The waiting methods go
 * through pumpUntil, which alternates between testing a condition and letting pumpOnce move bytes
 * out of the pipes, so a child that writes a lot does not block on a full pipe while the test
 * waits. A child is collected once, by reap, which fills status_; from then on its pid is not used
 * again. forkAndPause is separate and leaves its child to the caller.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavrin::testing {

namespace {

// Setting -1 makes a second close harmless and tells the pumping code that this stream has ended.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& arguments,
                       Options options) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Close-on-exec drops the original pipe ends when the child execs, while the copies made by
    // dup2 stay open. A stray write end in another program would keep the end of the stream from
    // arriving.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    for (const auto& extra : options.extraEnvironment) {
        // The name keeps its equals sign, so A=1 replaces an inherited A=0 but leaves AB=0 alone.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        environment.push_back(extra);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Pointers are taken only once the environment is complete, since adding a string could move
    // the others. It is all built before the fork, because the child must not allocate.
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Between fork and exec only async-signal-safe calls.
        if (options.captureStdout) {
            ::dup2(outPipe[1], 1);
        } else {
            // With stdout sent here, no copy of the pipe's write end survives the exec, and the
            // parent soon reads end of stream.
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
        }
        ::dup2(errPipe[1], 2);
        // A child that reads stdin gets end of file at once and does not take the test's own
        // input.
        const int devNullIn = ::open("/dev/null", O_RDONLY);
        ::dup2(devNullIn, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The read ends become non-blocking because pumpOnce reads until nothing is left, and would
    // otherwise hang there.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Subprocess::~Subprocess() {
    // Still uncollected, so it is killed and waited for, leaving no zombie. Once collected, the
    // pid could belong to another process.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    closeFd(outFd_);
    closeFd(errFd_);
}

void Subprocess::signal(int signalNumber) const {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, signalNumber);
    }
}

void Subprocess::pumpOnce(std::chrono::milliseconds wait) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    // A paused stdout is left out of the poll, so its data stays in the pipe.
    if (outFd_ >= 0 && !stdoutPaused_) {
        fds[count++] = {outFd_, POLLIN, 0};
    }
    if (errFd_ >= 0) {
        fds[count++] = {errFd_, POLLIN, 0};
    }
    // With nothing to poll, sleeping keeps pumpUntil from spinning while it waits for an exit.
    if (count == 0) {
        ::usleep(static_cast<useconds_t>(wait.count()) * 1000);
        return;
    }
    if (::poll(fds.data(), count, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    std::array<char, 65536> buffer{};
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up also sets revents; the read below then takes what is left and finally returns
        // 0.
        if (fds[i].revents == 0) {
            continue;
        }
        // A reference, so that closing it at end of stream resets the member itself.
        int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
        std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                sink.append(buffer.data(), static_cast<std::size_t>(n));
                continue;
            }
            // Zero means that the write ends are closed. A negative result, such as an empty pipe,
            // leaves the descriptor open for the next round.
            if (n == 0) {
                closeFd(fd);
            }
            break;
        }
    }
}

bool Subprocess::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so what the last pump brought in still counts,
    // and a zero timeout tests it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pumpOnce(std::chrono::milliseconds(10));
    }
    return true;
}

bool Subprocess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
    return pumpUntil(
        [&] {
            for (const auto& line : errLines()) {
                if (line.find(needle) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

bool Subprocess::waitForStdoutBytes(std::size_t bytes, std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return out_.size() >= bytes; }, timeout);
}

bool Subprocess::reap(bool block) {
    int raw = 0;
    const pid_t result = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    // Without blocking, waitpid returns 0 while the child runs, and status_ stays empty.
    if (result != pid_) {
        return false;
    }
    // An exit with 3 gives true and 3; death by SIGKILL gives false and 9.
    status_ = WIFEXITED(raw) ? ExitStatus{true, WEXITSTATUS(raw)} : ExitStatus{false, WTERMSIG(raw)};
    return true;
}

bool Subprocess::waitForExit(std::chrono::milliseconds timeout) {
    // status_ is tested first because waitpid would fail for a child already collected.
    return pumpUntil([&] { return status_ || reap(false); }, timeout);
}

ExitStatus Subprocess::finish(std::chrono::milliseconds timeout) {
    // A paused stdout could leave the child blocked on a full pipe and would never reach its end
    // below.
    stdoutPaused_ = false;
    const bool ended = pumpUntil([&] { return status_ || reap(false); }, timeout);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    // Whatever the child wrote before it ended is still in the pipes.
    pumpUntil([&] { return outFd_ < 0 && errFd_ < 0; }, std::chrono::seconds(5));
    return *status_;
}

std::vector<std::string> Subprocess::errLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line break is held back: "a\nb" gives only "a" until the rest of the
    // line arrives.
    for (std::size_t end = err_.find('\n'); end != std::string::npos; end = err_.find('\n', start)) {
        lines.push_back(err_.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

int Subprocess::errLineIndex(const std::string& needle) const {
    const std::vector<std::string> lines = errLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Subprocess::errLineCount(const std::string& needle) const {
    int count = 0;
    for (const std::string& line : errLines()) {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout, Subprocess::Options options) {
    Subprocess process(program, arguments, std::move(options));
    const ExitStatus status = process.finish(timeout);
    return {status, process.out(), process.err()};
}

PausedChild forkAndPause(const std::function<bool()>& setUp) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // The byte carries the result of setUp, and writing it afterwards is what lets the parent
        // go on.
        const char byte = setUp() ? 1 : 0;
        [[maybe_unused]] const auto written = ::write(ready[1], &byte, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies during setUp the read returns
    // 0 instead of hanging, and the result counts as a failure.
    const bool told = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return {child, told && byte == 1};
}

}  // namespace tavrin::testing
