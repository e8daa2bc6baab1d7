#pragma once

// The desktop portal (org.freedesktop.portal.Desktop) on the session bus, asked through its ScreenCast
// interface. Each call opens a private connection to the bus and closes it before it returns; every
// wait has a limit (portal_timeouts.h), so a missing or silent portal is an error, never a hang.

#include "core/screen_cast_portal.h"
#include "platform/portal/portal_timeouts.h"

namespace tavrin::portal {

class DesktopPortal : public ScreenCastPortal {
  public:
    explicit DesktopPortal(PortalTimeouts timeouts = kPortalTimeouts) : timeouts_(timeouts) {}

    // Reads the ScreenCast interface's properties; no session is opened and nothing is shown.
    Expected<ScreenCastSupport, Error> screenCastSupport() override;
    // CreateSession, SelectSources (monitors and, where offered, windows; one source), Start; then
    // Session.Close whatever happened. A request left unanswered past its limit is closed, which
    // dismisses its dialog.
    Expected<bool, Error> requestScreenCast() override;

  private:
    PortalTimeouts timeouts_;
};

}  // namespace tavrin::portal
