/*
 * Starts a bus, a compositor and the portal daemons one after another, each waited for before the
 * next, because the later ones are given the bus address and the Wayland socket name that the
 * earlier steps settle. The constructor does not throw on a step that fails: it sets failure_ and
 * returns, and the destructor still stops whatever had started. Each daemon runs through
 * startLogged, which appends its output to a log in the session's folder; failure() and the count
 * of Close calls are both read back from those logs.
 */
#include "support/private_wayland_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::testing {

namespace {

using namespace std::chrono_literals;

// sway will not run as root, so the compositor runs as nobody.
constexpr const char* kCompositorUser = "65534";
// Holds for each wait on its own, so a slow start may take several times as long in all.
constexpr auto kStartLimit = 15s;

bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// The condition is checked before the clock, so it runs at least once even with a limit of zero.
// The limit is not enforced inside a check: one that blocks for five seconds can overrun it by
// that much.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The first Wayland socket in `directory` ("wayland-1"), or empty.
std::string waylandSocketIn(const std::string& directory) {
    // A folder that cannot be read gives an empty loop and so an empty name, which the caller's
    // polling takes as not ready yet.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        const std::string name = entry.path().filename().string();
        // The compositor keeps a lock file beside its socket ("wayland-1.lock" next to
        // "wayland-1"), and only the socket is a display to connect to.
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket(ignored)) {
            return name;
        }
    }
    return {};
}

}  // namespace

PrivateWaylandSession::PrivateWaylandSession(Portal portal) {
    const std::string xdp = "/usr/libexec/xdg-desktop-portal";
    const std::string xdpw = "/usr/libexec/xdg-desktop-portal-wlr";
    for (const std::string& program : {std::string("/usr/bin/sway"), std::string("/usr/bin/dbus-daemon"),
                                       std::string("/usr/bin/dbus-send"), xdp, xdpw}) {
        if (!executable(program)) {
            failure_ = program + " is not installed (scripts/install-deps --tests installs it)";
            return;
        }
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. dir_ is set
    // only after it succeeds; while it is empty the destructor removes nothing.
    char dirTemplate[] = "/tmp/tavrin-wl.XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        failure_ = "cannot make a folder for the session";
        return;
    }
    dir_ = dirTemplate;
    const std::filesystem::path dir = dir_;
    // The compositor's user must reach its runtime folder; the folder itself is its own.
    ::chmod(dir_.c_str(), 0711);
    runtime_ = (dir / "runtime").string();
    std::filesystem::create_directories(runtime_);
    ::chown(runtime_.c_str(), 65534, 65534);
    ::chmod(runtime_.c_str(), 0700);
    std::filesystem::create_directories(dir / "config" / "xdg-desktop-portal-wlr");
    // The portal's backends: the wlroots one, as the desktop's own configuration would choose (portals
    // before 1.17 choose by the backend's UseIn, which names sway, instead).
    std::filesystem::create_directories(dir / "config" / "xdg-desktop-portal");
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // daemon that reads it starts. The other configuration files here rely on the same.
    std::ofstream(dir / "config" / "xdg-desktop-portal" / "portals.conf") << "[preferred]\ndefault=wlr\n";

    // A session bus with nothing to activate: every service on it is one this session started.
    busAddress_ = "unix:path=" + (dir / "bus").string();
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << busAddress_
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    startLogged(
        "dbus-daemon",
        {"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
        {});
    // The daemon creates the socket file when it starts to listen, so the file's presence stands
    // for a bus that can be reached.
    if (!waitFor([&] { return std::filesystem::exists(dir / "bus"); }, kStartLimit)) {
        failure_ = "the session bus did not start";
        return;
    }

    std::ofstream(dir / "sway.conf") << "xwayland disable\noutput HEADLESS-1 resolution 640x480\n";
    // setpriv changes the user and then replaces itself with sway, as the shell in startLogged
    // does with setpriv, so signals sent to this daemon reach sway itself. The pixman renderer
    // draws in software, and the empty display variables keep the test run's own desktop out of
    // sway's environment.
    startLogged("sway",
                {"/usr/bin/setpriv", std::string("--reuid=") + kCompositorUser,
                 std::string("--regid=") + kCompositorUser, "--clear-groups", "--", "/usr/bin/sway", "-c",
                 (dir / "sway.conf").string()},
                {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + dir.string(), "WLR_BACKENDS=headless",
                 "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "WAYLAND_DISPLAY=", "DISPLAY="});
    // The poll that finds the socket also stores its name; after a timeout waylandDisplay_ is left
    // empty.
    if (!waitFor([&] { return !(waylandDisplay_ = waylandSocketIn(runtime_)).empty(); }, kStartLimit)) {
        failure_ = "sway did not start";
        return;
    }

    // The backend must own its name before the portal starts, as the bus cannot start it on
    // demand. Portal::withoutScreenCast skips this block, so the portal below is configured for a
    // backend that nobody runs.
    if (portal == Portal::sharingFirstOutput || portal == Portal::cancellingChooser) {
        // chooser_type none shares the first output; a chooser command that prints nothing is a
        // user who closed the chooser.
        std::ofstream(dir / "config" / "xdg-desktop-portal-wlr" / "config")
            << (portal == Portal::sharingFirstOutput
                    ? "[screencast]\nchooser_type=none\n"
                    : "[screencast]\nchooser_type=dmenu\nchooser_cmd=true\n");
        // A copy, so that the preload added below reaches the backend alone; the portal gets a
        // fresh environment without it.
        auto environment = portalEnvironment();
        // Without a GPU the compositor announces no DMA-BUF format for screen copies, and
        // xdg-desktop-portal-wlr 0.7 will not start a cast without one; the shim announces one.
        environment.push_back(std::string("LD_PRELOAD=") + TAVRIN_SCREENCOPY_SHIM);
        startLogged("xdg-desktop-portal-wlr", {xdpw, "-l", "DEBUG"}, environment);
        if (!waitForName("org.freedesktop.impl.portal.desktop.wlr")) {
            failure_ = "xdg-desktop-portal-wlr did not take its name on the bus";
            return;
        }
    }
    if (portal != Portal::none) {
        startLogged("xdg-desktop-portal", {xdp, "-v"}, portalEnvironment());
        // Must directly follow startLogged, which appends the new daemon. The pointer stays valid
        // when the vector grows later, because only the unique_ptr moves, not the process object
        // it owns.
        portal_ = daemons_.back().get();
        if (!waitForName("org.freedesktop.portal.Desktop")) {
            failure_ = "xdg-desktop-portal did not take its name on the bus";
            return;
        }
    }
}

PrivateWaylandSession::~PrivateWaylandSession() {
    // Reverse order ends the clients before the compositor and the bus they use. SIGCONT goes
    // first because a process stopped by pausePortal does not act on SIGTERM until it is
    // continued; it would sit out the two seconds and be killed.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        (*it)->signal(SIGCONT);
        (*it)->signal(SIGTERM);
        if (!(*it)->waitForExit(2s)) {
            (*it)->signal(SIGKILL);
        }
        (*it)->finish(5s);
    }
    // Last, since the daemons keep their logs and sockets in this folder while they run.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// A file that does not exist reads as empty text, so callers can poll a log before its daemon has
// created it.
std::string PrivateWaylandSession::read(const std::string& name) const {
    std::ifstream in(std::filesystem::path(dir_) / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Quotes at most the last 4000 bytes of each log: one of 10000 bytes is quoted from offset 6000.
// Logs are added even when failure_ is empty, so test success with started(), not with this text.
std::string PrivateWaylandSession::failure() const {
    std::string text = failure_;
    for (const char* log : {"dbus-daemon", "sway", "xdg-desktop-portal-wlr", "xdg-desktop-portal"}) {
        const std::string lines = read(std::string(log) + ".log");
        if (!lines.empty()) {
            text += "\n--- " + std::string(log) + ":\n" +
                    lines.substr(lines.size() > 4000 ? lines.size() - 4000 : 0);
        }
    }
    return text;
}

std::vector<std::string> PrivateWaylandSession::environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "XDG_RUNTIME_DIR=" + runtime_,
            "WAYLAND_DISPLAY=" + waylandDisplay_, "XDG_SESSION_TYPE=wayland"};
}

std::vector<std::string> PrivateWaylandSession::portalEnvironment() const {
    // PipeWire (for the cast's stream) stays the test run's session, which PIPEWIRE_RUNTIME_DIR names.
    return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "XDG_RUNTIME_DIR=" + runtime_,
            "WAYLAND_DISPLAY=" + waylandDisplay_,      "XDG_CURRENT_DESKTOP=sway",
            "XDG_CONFIG_HOME=" + dir_ + "/config",     "DISPLAY="};
}

void PrivateWaylandSession::startLogged(const std::string& name, const std::vector<std::string>& command,
                                        const std::vector<std::string>& environment) {
    // The command travels as "$@" with "sh" as $0, so the shell never parses its words. Only the
    // log's path is pasted into the script, in single quotes, so a daemon's name must not contain
    // one.
    std::vector<std::string> arguments{"-c", "exec \"$@\" >>'" + dir_ + "/" + name + ".log" + "' 2>&1", "sh"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    daemons_.push_back(
        std::make_unique<Subprocess>("/bin/sh", arguments, Subprocess::Options{environment, false}));
}

// Asks the bus itself who owns the name, which works whether or not the service answers calls yet.
// Each poll runs a new dbus-send.
bool PrivateWaylandSession::waitForName(const std::string& name) {
    return waitFor(
        [&] {
            const auto reply =
                runProgram("/usr/bin/dbus-send",
                           {"--bus=" + busAddress_, "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                           5s);
            return reply.out.find("boolean true") != std::string::npos;
        },
        kStartLimit);
}

void PrivateWaylandSession::pausePortal() {
    if (portal_ != nullptr) {
        portal_->signal(SIGSTOP);
    }
}

// Call this before the action to be observed, since calls made before the monitor is ready are not
// counted.
bool PrivateWaylandSession::monitorSessionClose() {
    startLogged("dbus-monitor",
                {"/usr/bin/dbus-monitor", "--address", busAddress_,
                 "type='method_call',interface='org.freedesktop.portal.Session',member='Close'"},
                {});
    // The monitor prints the bus's NameAcquired/NameLost signals to it once it is monitoring.
    return waitFor([&] { return read("dbus-monitor.log").find("NameLost") != std::string::npos; },
                   kStartLimit);
}

// With `awaited` at 0 the first look at the log decides, without waiting. The result is the full
// count, not capped: awaiting 1 when two calls are logged returns 2, and a timeout returns the
// fewer seen.
int PrivateWaylandSession::sessionCloseCalls(int awaited) const {
    int calls = 0;
    waitFor(
        [&] {
            const std::string log = read("dbus-monitor.log");
            // Each poll reads the whole log again, so the count has to restart or earlier calls
            // would be added twice.
            calls = 0;
            for (auto at = log.find("member=Close"); at != std::string::npos;
                 at = log.find("member=Close", at + 1)) {
                ++calls;
            }
            return calls >= awaited;
        },
        3s);
    return calls;
}

}  // namespace tavrin::testing
