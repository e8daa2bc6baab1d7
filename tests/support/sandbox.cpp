/*
 * Runs a program under bubblewrap and finds it from outside by reading /proc. The constructor only
 * launches bubblewrap; pid() then searches for the program and remembers what it found. stop()
 * waits for the end of that remembered PID, so it has nothing to wait for if pid() was not called
 * or found nothing.
 */
#include "support/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/process_tree.h"

namespace tavrin::testing {

namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";

// Climbs at most four parents and stops at PID 1; a process does not count as its own ancestor. A
// program whose parent is the sandbox's init, itself a child of the launcher, matches on the
// second step.
bool descendsFrom(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 4 && pid > 1; ++depth) {
        const auto parent = parentOf(pid);
        if (!parent) {
            return false;
        }
        if (*parent == ancestor) {
            return true;
        }
        pid = *parent;
    }
    return false;
}

// The sandbox's arguments before the program: its own root, with /usr and /etc as the machine has
// them, a fresh /proc and /dev, and a PID namespace of its own.
std::vector<std::string> sandboxArguments() {
    // bubblewrap applies these in order and takes the first argument that is not an option as the
    // program, so callers add further options first and the program last. With --die-with-parent
    // the sandbox does not outlive the process that started bubblewrap.
    return {"--ro-bind",     "/usr",
            "/usr",          "--symlink",
            "usr/lib",       "/lib",
            "--symlink",     "usr/lib64",
            "/lib64",        "--symlink",
            "usr/bin",       "/bin",
            "--symlink",     "usr/sbin",
            "/sbin",         "--ro-bind",
            "/etc",          "/etc",
            "--proc",        "/proc",
            "--dev",         "/dev",
            "--tmpfs",       "/tmp",
            "--unshare-pid", "--die-with-parent"};
}

}  // namespace

// A line "NSpid: 4242 2" gives {4242, 2}, and a process in no inner namespace gives one number.
// The result is empty when the process is gone, as its status file cannot be opened.
std::vector<pid_t> namespacePids(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::vector<pid_t> pids;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream values(line.substr(6));
            for (pid_t value = 0; values >> value;) {
                pids.push_back(value);
            }
        }
    }
    return pids;
}

std::optional<std::string> Sandbox::unavailable() {
    if (::access(kBwrap, X_OK) != 0) {
        return std::string("no bubblewrap (") + kBwrap + "): scripts/install-deps --tests installs it";
    }
    // Having the binary does not mean that the system lets it create namespaces, so a trivial
    // program is run in a real sandbox to find out.
    std::vector<std::string> arguments = sandboxArguments();
    arguments.push_back("/bin/true");
    const RunResult tried = runProgram(kBwrap, arguments, std::chrono::seconds(10));
    if (!tried.status.exited || tried.status.code != 0) {
        return "bubblewrap cannot make a sandbox here: " + tried.err;
    }
    return std::nullopt;
}

Sandbox::Sandbox(const std::string& scratch, const std::string& program,
                 const std::vector<std::string>& arguments, const Options& options) {
    std::vector<std::string> all = sandboxArguments();
    // Added after the base arguments, so that a folder below /tmp is bound on top of the fresh
    // tmpfs and not hidden under it.
    for (const std::string& folder : options.folders) {
        all.insert(all.end(), {"--bind", folder, folder});
    }
    if (options.flatpakAppId) {
        // Made the way flatpak run writes it; the instance ID is new for each sandbox.
        std::mt19937 random(std::random_device{}());
        const std::string instance = std::to_string(random() % 4000000000u);
        const std::string info = scratch + "/flatpak-info-" + instance;
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before bubblewrap binds it.
        std::ofstream(info) << "[Application]\nname=" << *options.flatpakAppId
                            << "\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n[Instance]\n"
                               "instance-id="
                            << instance << "\n";
        all.insert(all.end(), {"--ro-bind", info, "/.flatpak-info"});
    }
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    Subprocess::Options quiet;
    quiet.captureStdout = false;
    bwrap_ = std::make_unique<Subprocess>(kBwrap, all, quiet);
}

Sandbox::~Sandbox() {
    stop();
}

pid_t sandboxedProgram(pid_t launcher, std::chrono::milliseconds timeout, const std::string& command) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const pid_t candidate : processes()) {
            const auto pids = namespacePids(candidate);
            // PID 2 of a namespace directly below ours: this leaves out the sandbox's init, which
            // is PID 1, and programs nested deeper. The ancestor check leaves out other launchers'
            // sandboxes.
            if (pids.size() != 2 || pids.back() != 2 || !descendsFrom(candidate, launcher)) {
                continue;
            }
            // The name it was started by, which a link to another program keeps (paplay is pacat).
            std::string started;
            std::getline(std::ifstream("/proc/" + std::to_string(candidate) + "/comm"), started);
            // The kernel keeps only 15 characters in comm, so "pulse-microphone" has to be
            // compared as "pulse-microphon". An empty command accepts PID 2 whatever it is
            // running.
            if (command.empty() || started == command.substr(0, 15)) {
                return candidate;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// A found PID is kept, and still returned after stop(). A failed search leaves -1, so the next
// call searches again while bubblewrap is held.
pid_t Sandbox::pid() {
    if (pid_ <= 0 && bwrap_) {
        pid_ = sandboxedProgram(bwrap_->pid(), std::chrono::seconds(3));
    }
    return pid_;
}

// Does nothing the second time, so a test may stop the sandbox itself before the destructor does.
void Sandbox::stop() {
    if (!bwrap_) {
        return;
    }
    bwrap_.reset();  // killed: the sandbox's init goes with it, and its namespace's processes too
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The wait is bounded, so a program that does not go away delays the test by three seconds at
    // most instead of hanging it.
    while (pid_ > 0 && !hasEnded(pid_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tavrin::testing
