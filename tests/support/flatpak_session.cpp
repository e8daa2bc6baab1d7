/*
 * Builds small Flatpak apps under a test's home folder and runs them against a private audio
 * session. The constructor's steps depend on one another: the private /run/user comes first, then
 * the audio session, then the bind of its runtime folder, and last the building, exporting and
 * installing of the apps. The first step that fails puts its words into `error_` and ends the
 * constructor, so ok() has to hold before run() is called. The flatpak commands get
 * flatpakEnvironment(), which leads them to that home and to the bound folder.
 */
#include "support/flatpak_session.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace tavrin::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFlatpak = "/usr/bin/flatpak";
constexpr const char* kRuntimeId = "org.tavrin.Platform";
constexpr const char* kRemote = "tavrin-apps";

// Where scripts/flatpak-runtime keeps the runtime, and what it leaves there.
std::string runtimeDir() {
    const char* dir = std::getenv("TAVRIN_FLATPAK_RUNTIME");
    // An unset, empty or relative value falls back to the fixed folder, as only a value that
    // starts with a slash is taken.
    return dir != nullptr && *dir == '/' ? dir : "/var/tmp/tavrin-flatpak";
}
std::string installation() {
    return runtimeDir() + "/installation";
}

std::string runtimeUserDir() {
    return "/run/user/" + std::to_string(::getuid());
}

// Reads errno, so it has to come directly after the call that failed.
std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Moves this process into a mount namespace of its own with a private /run/user, once: what it
// mounts there is seen by this process and its children alone.
std::optional<std::string> enterPrivateRunUser() {
    // A static's initializer runs once in a process, so each later session gets the first outcome,
    // a failure included. Run again, it would lay a second tmpfs over the first.
    static std::optional<std::string> error = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0) {
            return systemError("unshare(CLONE_NEWNS)");
        }
        // A new namespace starts with the propagation its mounts had. Where / is shared, the
        // mounts below would reach the machine's own namespace without this.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return systemError("making / private");
        }
        if (::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
            return systemError("a tmpfs on /run/user");
        }
        return std::nullopt;
    }();
    return error;
}

// A file that cannot be opened reads as empty text, which unavailable() counts on when there is no
// ".failed" file.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms permissions = fs::perms::unknown) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(path) << text;
    if (permissions != fs::perms::unknown) {
        fs::permissions(path, permissions);
    }
}

}  // namespace

std::optional<std::string> FlatpakSession::unavailable() {
    if (::getuid() != 0) {
        return "needs root, for a mount namespace of its own";
    }
    if (::access(kFlatpak, X_OK) != 0) {
        return std::string("no flatpak (") + kFlatpak + "): scripts/install-deps --tests installs it";
    }
    // The marker decides, not the folder, which may be there half made. The failure's text lies
    // beside the folder, not in it: for /var/tmp/tavrin-flatpak it is
    // /var/tmp/tavrin-flatpak.failed.
    if (!fs::exists(runtimeDir() + "/.tavrin-runtime-complete")) {
        const std::string failed = readAll(runtimeDir() + ".failed");
        if (!failed.empty()) {
            return "the Flatpak runtime could not be made (scripts/flatpak-runtime): " + failed;
        }
        return "no Flatpak runtime in " + runtimeDir() + ": scripts/flatpak-runtime makes it";
    }
    if (!fs::is_directory("/run/user")) {
        return "no /run/user to mount a private one on";
    }
    return std::nullopt;
}

FlatpakSession::FlatpakSession(const fs::path& home, const std::vector<App>& apps)
    : home_(home), apps_(apps) {
    if (const auto error = enterPrivateRunUser()) {
        error_ = "no private /run/user: " + *error;
        return;
    }
    audio_ = std::make_unique<AudioSession>();
    if (!audio_->ok()) {
        error_ = audio_->error();
        return;
    }
    // The session's sockets where Flatpak looks for them.
    const std::string runtime = runtimeUserDir();
    // The tmpfs outlives a session, and the destructor unmounts the folder without removing it, so
    // a second session in this process finds it there: EEXIST is no failure.
    if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) {
        error_ = systemError("mkdir " + runtime);
        return;
    }
    if (::mount((audio_->dir() + "/runtime").c_str(), runtime.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = systemError("binding the session's runtime folder on " + runtime);
        return;
    }

    const fs::path repo = home_ / "repo";
    std::vector<std::string> install = {"--user", "install", "-y", "--noninteractive", kRemote};
    for (const App& app : apps_) {
        const fs::path build = home_ / "build" / app.id;
        // The one ID stands for both the SDK and the runtime, with "1" as their branch.
        if (!flatpak({"build-init", build.string(), app.id, kRuntimeId, kRuntimeId, "1"})) {
            return;
        }
        const std::string command = app.id + "-player";
        // `exec` puts the program in the shell's place, so no shell stays between flatpak and it,
        // and "$@" hands the arguments on unsplit. An app org.tavrin.Meeting gets
        // files/bin/org.tavrin.Meeting-player, which needs its execute bits to serve as the
        // command.
        writeFile(build / "files/bin" / command, "#!/bin/sh\nexec " + app.program + " \"$@\"\n",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
        // Flatpak exports only desktop files named after the app's ID, hence the file name.
        writeFile(build / "files/share/applications" / (app.id + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=" + app.name + "\nExec=" + command + "\n");
        std::vector<std::string> finish = {"build-finish", build.string(), "--command=" + command,
                                           // the tone files the tests play
                                           "--filesystem=" + audio_->dir() + ":ro"};
        finish.insert(finish.end(), app.permissions.begin(), app.permissions.end());
        if (!flatpak(finish) || !flatpak({"build-export", repo.string(), build.string(), "stable"})) {
            return;
        }
        install.push_back(app.id);
    }
    // This waits until the loop is done because build-export is what makes the repository. The
    // exports are unsigned, so the remote has to be added without GPG checks.
    if (!flatpak({"--user", "remote-add", "--no-gpg-verify", kRemote, "file://" + repo.string()}) ||
        !flatpak(install)) {
        return;
    }
}

FlatpakSession::~FlatpakSession() {
    // The audio session ends while its folder is still mounted at /run/user/UID. MNT_DETACH then
    // takes the mount away even if something still holds a file in it.
    audio_.reset();
    ::umount2(runtimeUserDir().c_str(), MNT_DETACH);
}

bool FlatpakSession::flatpak(const std::vector<std::string>& arguments) {
    Subprocess::Options options;
    options.extraEnvironment = flatpakEnvironment();
    const RunResult result = runProgram(kFlatpak, arguments, 60s, options);
    // Only a normal exit with code 0 counts as success. Otherwise the error holds the whole
    // command line, then what flatpak wrote to stderr, then to stdout.
    if (result.status.exited && result.status.code == 0) {
        return true;
    }
    std::string command = "flatpak";
    for (const auto& argument : arguments) {
        command += " " + argument;
    }
    error_ = command + " failed: " + result.err + result.out;
    return false;
}

std::vector<std::string> FlatpakSession::flatpakEnvironment() const {
    return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_CACHE_HOME=" + (home_ / ".cache").string(), "XDG_RUNTIME_DIR=" + runtimeUserDir(),
            // passed on into the sandbox, where the session's own folder is not
            "PIPEWIRE_RUNTIME_DIR=" + runtimeUserDir(), "FLATPAK_SYSTEM_DIR=" + installation(),
            "LANG=C.UTF-8"};
}

// XDG_DATA_HOME is the same as in flatpakEnvironment(), because `--user` installs below it and the
// apps' entries are exported there.
std::vector<std::string> FlatpakSession::environment() const {
    return {"HOME=" + home_.string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_DATA_DIRS=" + (home_ / "share").string(),
            "FLATPAK_SYSTEM_DIR=" + installation(),
            "LANG=C.UTF-8",
            "LC_ALL="};
}

FlatpakSession::Running FlatpakSession::run(const std::string& id,
                                            const std::vector<std::string>& arguments) {
    Running running;
    std::string program;
    for (const App& app : apps_) {
        if (app.id == id) {
            program = app.program;
        }
    }
    // The sandbox goes when flatpak (bwrap, by then) is killed.
    std::vector<std::string> all = {"run", "--die-with-parent", id};
    // What follows the app's ID goes to the app's command and not to flatpak, so the caller's
    // arguments have to come last.
    all.insert(all.end(), arguments.begin(), arguments.end());
    Subprocess::Options options;
    options.extraEnvironment = flatpakEnvironment();
    options.captureStdout = false;
    running.flatpak = std::make_unique<Subprocess>(kFlatpak, all, options);
    // The PID of `flatpak run` is not the app's, so the program is looked for from there by the
    // name its App gave.
    running.pid = sandboxedProgram(running.flatpak->pid(), 5s, program);
    return running;
}

}  // namespace tavrin::testing
