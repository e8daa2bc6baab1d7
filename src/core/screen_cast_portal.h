#pragma once

// The desktop portal's ScreenCast interface as a Wayland session offers screen capture: no access is
// granted ahead of a capture; the portal asks the user which screen or window to share each time.

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/expected.h"

namespace tavrin {

// What the portal's ScreenCast interface says about itself.
struct ScreenCastSupport {
    std::uint32_t version = 0;
    std::uint32_t sourceTypes = 0;  // bit 1 monitors, 2 windows, 4 virtual screens
};

class ScreenCastPortal {
  public:
    virtual ~ScreenCastPortal() = default;

    // Whether the session bus has a desktop portal with the ScreenCast interface; shows nothing.
    virtual Expected<ScreenCastSupport, Error> screenCastSupport() = 0;
    // Runs one screen-cast request (the portal may show its dialog) and closes the session it
    // opened: true when the user chose a source, false when the user cancelled.
    virtual Expected<bool, Error> requestScreenCast() = 0;
};

}  // namespace tavrin
