#pragma once

// A guard process: this executable started afresh under a name of its own (posix_spawn, never a
// fork of a multi-threaded process), that learns what to put back through a socket, one record a
// line, and does it when the socket closes while something is still to be put back (its starter
// died). The backends' guards (PipeWire's stream targets, PulseAudio's moved streams) share how one
// is started, told, watched and reaped, and how the guard reads what it was told; what the records
// say and what the guard does on the server are their own.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/function_ref.h"
#include "util/unique_fd.h"

namespace tavrin {

class GuardProcess {
  public:
    // The descriptor on which the guard reads its records.
    static constexpr int kRecordsDescriptor = 3;

    // `name` is the guard's argv[0], which no command line reaches; `what` names it in errors ("the
    // mute guard"); a clean end waits up to `exitWait` for a guard with nothing to do to exit, so
    // it leaves no zombie, and does not wait for one that is still putting things back.
    GuardProcess(std::string name, std::string what, std::chrono::milliseconds exitWait);
    ~GuardProcess();  // the guard sees the end of its records
    GuardProcess(const GuardProcess&) = delete;
    GuardProcess& operator=(const GuardProcess&) = delete;

    // Starts `executable` as the guard: the other end of a new socket pair on kRecordsDescriptor,
    // /dev/null on 0, 1 and 2 and nothing else open, in a session of its own (a terminal's or
    // process group's signals do not reach it), with default signal handling and nothing blocked.
    // Only once: a guard that has gone is reported by its owner, not replaced, so later calls do
    // nothing.
    Expected<void, std::string> start(const std::string& executable);
    bool started() const { return started_; }
    bool running() const { return socket_.valid(); }

    // Becomes readable (end of file) when the guard process closes its end; -1 when none runs.
    int socket() const { return socket_.get(); }
    // Becomes readable once the guard process has ended, when collect() reaps it without waiting:
    // the process's own descriptor where the kernel has them, else the socket (whose end comes as
    // the process closes it on its way out). -1 when none runs.
    int endWatch() const { return processFd_.valid() ? processFd_.get() : socket_.get(); }

    // Sends one record, a line without its newline. Fails when the guard is not running or has gone
    // (never with SIGPIPE), and for a record that holds a newline of its own.
    Expected<void, std::string> send(std::string_view record);

    // The guard process ended before we closed it: reaps it and says how it ended ("exited with
    // status 3", "killed by SIGKILL"). Never waits: a guard that closed its end and has not ended yet
    // is said to have closed its records, and is reaped when the guard goes.
    std::string collect();

    // --- In the guard process ---

    // True when this process was started as the guard called `name`: argv[0] is that name and the
    // records descriptor is a socket.
    static bool isGuard(const char* argv0, std::string_view name);
    // Hands each record to `record`, in order, until the starter closes its end or dies.
    static void readRecords(FunctionRef<void(const std::string&)> record);
    // From here on the guard ends by SIGALRM's default action after `lifetime`, whatever the server
    // does: it must never linger.
    static void limitLifetime(std::chrono::seconds lifetime);

  private:
    std::string name_;
    std::string what_;
    std::chrono::milliseconds exitWait_;
    UniqueFd socket_;
    UniqueFd processFd_;
    pid_t child_ = -1;
    bool started_ = false;
};

}  // namespace tavrin
