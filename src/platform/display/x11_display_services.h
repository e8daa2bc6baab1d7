#pragma once

// The display services on X11. X11 has no per-application permission to record the screen, so access
// is granted whenever the X server can be reached. A window's owner is the process that the X server
// itself recorded for the window's client (X-Resource), then the PID the window claims (_NET_WM_PID).

#include <chrono>

#include "core/display_services.h"

namespace tavrin {

class X11DisplayServices : public DisplayServices {
  public:
    // The X server is the one DISPLAY names. A server that does not answer within `timeout` counts
    // as unreachable.
    explicit X11DisplayServices(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    bool preflightScreenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;
    std::vector<std::int64_t> windowOwnerPids(std::uint32_t windowId) override;

  private:
    std::chrono::milliseconds timeout_;
};

}  // namespace tavrin
