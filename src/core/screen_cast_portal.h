#pragma once

// The desktop portal's ScreenCast interface as a Wayland session offers screen capture: no access is
// granted ahead of a capture; the portal asks the user which screen or window to share each time.

#include <chrono>
#include <cstdint>
#include <string>

#include "util/expected.h"

namespace tavrin {

enum class PortalFailure {
    noLibrary,     // the D-Bus client library cannot be loaded
    noBus,         // no session bus can be reached
    noPortal,      // nothing on the bus answers as the desktop portal
    noScreenCast,  // the portal runs but offers no ScreenCast interface
    noAnswer,      // the portal did not answer within its time limit
    refused,       // the portal answered with an error or ended the request itself
};

struct PortalError {
    PortalFailure kind;
    std::string detail;                 // what failed, in the words of the bus or the portal
    std::chrono::milliseconds limit{};  // for noAnswer: the limit that passed
};

// What the portal's ScreenCast interface says about itself.
struct ScreenCastSupport {
    std::uint32_t version = 0;
    std::uint32_t sourceTypes = 0;  // bit 1 monitors, 2 windows, 4 virtual screens
};

class ScreenCastPortal {
  public:
    virtual ~ScreenCastPortal() = default;

    // Whether the session bus has a desktop portal with the ScreenCast interface; shows nothing.
    virtual Expected<ScreenCastSupport, PortalError> screenCastSupport() = 0;
    // Runs one screen-cast request (the portal may show its dialog) and closes the session it
    // opened: true when the user chose a source, false when the user cancelled.
    virtual Expected<bool, PortalError> requestScreenCast() = 0;
};

}  // namespace tavrin
