#pragma once

// The display server's answers behind the screen-access and window-owner commands.

#include <cstdint>
#include <vector>

namespace tavrin {

class DisplayServices {
  public:
    virtual ~DisplayServices() = default;

    // Whether this tool may record the screen, asked without showing anything to the user.
    virtual bool preflightScreenCaptureAccess() = 0;
    // The same answer; the display system may ask the user first.
    virtual bool requestScreenCaptureAccess() = 0;
    // The process IDs recorded for the owner of a window, the most trustworthy record first, as the
    // display server holds them (unchecked: they may be zero or out of range). Empty when there is no
    // such window or the display cannot be asked.
    virtual std::vector<std::int64_t> windowOwnerPids(std::uint32_t windowId) = 0;
};

}  // namespace tavrin
