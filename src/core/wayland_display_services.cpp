/*
 * Answers the screen-capture permission questions and the window-owner question on a Wayland
 * session. Both permission calls ask the portal and get a value or an Error; logFailure turns an
 * Error into one info line and the caller gets false, so the reason is found only in the log.
 * Window owners come from the other display services passed in. The session test stands apart and
 * needs no portal.
 */
#include "core/wayland_display_services.h"

#include <cstdlib>

#include "output/tavrin_logger.h"

namespace tavrin {

namespace {

// One info line that says why screen capture is not granted.
void logFailure(const Error& error) {
    switch (error.code) {
        case Error::Code::noLibrary:
            logger()->info(
                "Cannot load the D-Bus library, so the desktop portal cannot be asked",
                {{"library", "libdbus-1.so.3"}, {"package", "libdbus-1-3"}, {"error", error.message}});
            return;
        case Error::Code::noServer:
            logger()->info("No session bus: screen capture on Wayland needs the desktop portal on it",
                           {{"error", error.message}});
            return;
        case Error::Code::noService:
            logger()->info("No desktop portal on the session bus: no screen capture is possible",
                           {{"error", error.message}});
            return;
        case Error::Code::unsupported:
            logger()->info(
                "The desktop portal has no working ScreenCast interface: no screen capture is possible",
                {{"error", error.message}});
            return;
        case Error::Code::noAnswer:
            // The message says which call had how long.
            logger()->info("The desktop portal did not answer in time", {{"error", error.message}});
            return;
        case Error::Code::refused:
            logger()->info("The desktop portal refused the screen capture", {{"error", error.message}});
            return;
        // These two have no wording of their own and leave the switch for the general line below
        // it.
        case Error::Code::noObject:
        case Error::Code::failed:
            break;
    }
    logger()->info("The desktop portal cannot be asked", {{"error", error.message}});
}

}  // namespace

// Either variable is enough. An empty WAYLAND_DISPLAY counts as unset, so with it empty and a type
// of "x11" the answer is false, while a type of "wayland" alone gives true.
bool isWaylandSession(const std::function<std::optional<std::string>(const char*)>& variable) {
    const auto display = variable("WAYLAND_DISPLAY");
    const auto type = variable("XDG_SESSION_TYPE");
    return (display && !display->empty()) || (type && *type == "wayland");
}

bool isWaylandSession() {
    return isWaylandSession([](const char* name) -> std::optional<std::string> {
        // getenv gives null for an unset variable, and a std::string must not be built from null,
        // so that becomes none.
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
}

WaylandDisplayServices::WaylandDisplayServices(ScreenCastPortal& portal, DisplayServices& xwayland)
    : portal_(portal), xwayland_(xwayland) {}

// Both paths return false; the portal is asked so that the log can tell a failure from a working
// portal.
bool WaylandDisplayServices::preflightScreenCaptureAccess() {
    const auto support = portal_.screenCastSupport();
    if (!support) {
        logFailure(support.error());
        return false;
    }
    logger()->info(
        "On Wayland the desktop portal asks the user at each screen capture; nothing is granted "
        "ahead of one",
        {{"screenCastVersion", std::to_string(support.value().version)},
         {"sourceTypes", std::to_string(support.value().sourceTypes)}});
    return false;
}

bool WaylandDisplayServices::requestScreenCaptureAccess() {
    const auto chosen = portal_.requestScreenCast();
    if (!chosen) {
        logFailure(chosen.error());
        return false;
    }
    // A cancelled dialog arrives as a value of false, not as an Error, so it is logged here and
    // not by logFailure.
    if (!chosen.value()) {
        logger()->info("The user cancelled the desktop portal's screen-capture request");
    }
    return chosen.value();
}

std::vector<std::int64_t> WaylandDisplayServices::windowOwnerPids(std::uint32_t windowId) {
    return xwayland_.windowOwnerPids(windowId);
}

}  // namespace tavrin
