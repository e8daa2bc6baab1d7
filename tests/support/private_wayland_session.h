#pragma once

// A private headless Wayland desktop for the length of a test: a session bus of its own, sway on its
// headless backend (no GPU, no input devices), and, as asked, the desktop portal with the wlroots
// backend, whose chooser shares the first output without a dialog. Daemons log to files in the
// session's folder, which failure() quotes.

#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace tavrin::testing {

class PrivateWaylandSession {
  public:
    enum class Portal {
        none,                // nothing on the bus but the compositor's clients
        withoutScreenCast,   // xdg-desktop-portal without the wlroots backend it is configured for
        sharingFirstOutput,  // with xdg-desktop-portal-wlr, its chooser taking the first output
        cancellingChooser,   // with xdg-desktop-portal-wlr, its chooser choosing nothing
    };

    explicit PrivateWaylandSession(Portal portal);
    ~PrivateWaylandSession();
    PrivateWaylandSession(const PrivateWaylandSession&) = delete;
    PrivateWaylandSession& operator=(const PrivateWaylandSession&) = delete;

    bool started() const { return failure_.empty(); }
    // Why the session did not start, with the daemons' logs.
    std::string failure() const;
    // Set when the machine cannot run the session at all (then the test skips).
    const std::string& unavailable() const { return unavailable_; }

    // What a client of this desktop has in its environment: the bus, the Wayland display, the
    // session type.
    std::vector<std::string> environment() const;

    // Stops the desktop portal's process (SIGSTOP): it keeps its name on the bus and answers nothing.
    void pausePortal();

    // Starts recording the method calls to org.freedesktop.portal.Session.Close on the bus; true
    // when the monitor is ready.
    bool monitorSessionClose();
    // How many such calls the monitor has seen, once it has seen `awaited` of them or three seconds
    // have passed: the monitor writes a call down a moment after the bus carried it.
    int sessionCloseCalls(int awaited = 0) const;

  private:
    void startLogged(const std::string& name, const std::vector<std::string>& command,
                     const std::vector<std::string>& environment);
    bool waitForName(const std::string& name);
    std::vector<std::string> portalEnvironment() const;
    std::string read(const std::string& name) const;

    // Short, for sway's IPC socket path there must fit in a socket address.
    std::string dir_;
    std::string runtime_;
    std::string busAddress_;
    std::string waylandDisplay_;
    std::string failure_;
    std::string unavailable_;
    std::vector<std::unique_ptr<Subprocess>> daemons_;  // stopped in reverse order
    Subprocess* portal_ = nullptr;                      // xdg-desktop-portal, among the daemons
};

}  // namespace tavrin::testing
