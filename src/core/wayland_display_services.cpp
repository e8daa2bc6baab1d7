#include "core/wayland_display_services.h"

#include <cstdlib>

#include "output/tavrin_logger.h"

namespace tavrin {

namespace {

// One info line that says why screen capture is not granted.
void logFailure(const PortalError& error) {
    switch (error.kind) {
        case PortalFailure::noLibrary:
            logger()->info(
                "Cannot load the D-Bus library, so the desktop portal cannot be asked",
                {{"library", "libdbus-1.so.3"}, {"package", "libdbus-1-3"}, {"error", error.detail}});
            return;
        case PortalFailure::noBus:
            logger()->info("No session bus: screen capture on Wayland needs the desktop portal on it",
                           {{"error", error.detail}});
            return;
        case PortalFailure::noPortal:
            logger()->info("No desktop portal on the session bus: no screen capture is possible",
                           {{"error", error.detail}});
            return;
        case PortalFailure::noScreenCast:
            logger()->info(
                "The desktop portal has no working ScreenCast interface: no screen capture is possible",
                {{"error", error.detail}});
            return;
        case PortalFailure::noAnswer:
            logger()->info("The desktop portal did not answer in time",
                           {{"timeoutMs", std::to_string(error.limit.count())}, {"error", error.detail}});
            return;
        case PortalFailure::refused:
            logger()->info("The desktop portal refused the screen capture", {{"error", error.detail}});
            return;
    }
}

}  // namespace

bool isWaylandSession(const std::function<std::optional<std::string>(const char*)>& variable) {
    const auto display = variable("WAYLAND_DISPLAY");
    const auto type = variable("XDG_SESSION_TYPE");
    return (display && !display->empty()) || (type && *type == "wayland");
}

bool isWaylandSession() {
    return isWaylandSession([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
}

WaylandDisplayServices::WaylandDisplayServices(ScreenCastPortal& portal, DisplayServices& xwayland)
    : portal_(portal), xwayland_(xwayland) {}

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
    if (!chosen.value()) {
        logger()->info("The user cancelled the desktop portal's screen-capture request");
    }
    return chosen.value();
}

std::vector<std::int64_t> WaylandDisplayServices::windowOwnerPids(std::uint32_t windowId) {
    return xwayland_.windowOwnerPids(windowId);
}

}  // namespace tavrin
