#pragma once

// A program in a sandbox built the way Flatpak builds one with bubblewrap: a root of its own (a
// tmpfs holding /usr and /etc read-only, its own /proc and /dev, and the folders it is given), a
// PID namespace of its own, in which the program is PID 2, and for a Flatpak app the app's
// .flatpak-info at its root. The machine's own / is never bound, so nothing the sandbox does lands
// on it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace tavrin::testing {

class Sandbox {
  public:
    struct Options {
        std::optional<std::string> flatpakAppId;  // a Flatpak app: its .flatpak-info names this ID
        std::vector<std::string> folders;         // bound read-write at the same path
    };

    // Why sandboxes cannot be made here (no bwrap, or no PID namespaces); none when they can.
    static std::optional<std::string> unavailable();

    // Starts `program` in a new sandbox; `scratch` holds the sandbox's own files (its .flatpak-info).
    Sandbox(const std::string& scratch, const std::string& program, const std::vector<std::string>& arguments,
            const Options& options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The program's PID on this machine, once the sandbox has started it (waits up to three
    // seconds); -1 when it did not start.
    pid_t pid();
    // Ends the sandbox and everything in it, and waits until the program is gone.
    void stop();

  private:
    std::unique_ptr<Subprocess> bwrap_;
    pid_t pid_ = -1;
};

// The PIDs of a process in each PID namespace it is in (NSpid), ours first.
std::vector<pid_t> namespacePids(pid_t pid);

// The program that a bubblewrap started by `launcher` runs as PID 2 of its PID namespace (the
// sandbox's own init is PID 1), once it runs `command` (as /proc/PID/comm names it) when one is
// named: its PID on this machine. Waits up to `timeout`; -1 when it did not start.
pid_t sandboxedProgram(pid_t launcher, std::chrono::milliseconds timeout, const std::string& command = "");

}  // namespace tavrin::testing
