#pragma once

// The display services on a Wayland session. Screen capture there goes through the desktop portal,
// which asks the user at each capture, so nothing is granted ahead of one: the silent check always
// answers not granted and says why in an info line, and the request runs the portal's dialog. X
// window IDs belong to XWayland, so window owners are asked of the X server as on X11.

#include <functional>
#include <optional>
#include <string>

#include "core/display_services.h"
#include "core/screen_cast_portal.h"

namespace tavrin {

// True on a Wayland session: WAYLAND_DISPLAY is set and not empty, or XDG_SESSION_TYPE is "wayland".
// `variable` reads one environment variable (none when unset).
bool isWaylandSession(const std::function<std::optional<std::string>(const char*)>& variable);
bool isWaylandSession();

class WaylandDisplayServices : public DisplayServices {
  public:
    // Both are borrowed and must outlive this object.
    WaylandDisplayServices(ScreenCastPortal& portal, DisplayServices& xwayland);

    bool preflightScreenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;
    std::vector<std::int64_t> windowOwnerPids(std::uint32_t windowId) override;

  private:
    ScreenCastPortal& portal_;
    DisplayServices& xwayland_;
};

}  // namespace tavrin
