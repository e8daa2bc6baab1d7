#pragma once

// Every time limit of the desktop portal client, in one place.

#include <chrono>

namespace tavrin::portal {

struct PortalTimeouts {
    // The whole silent check: reaching the session bus, its greeting, and the portal's description
    // of its ScreenCast interface (which may start the portal by D-Bus activation first).
    std::chrono::milliseconds check{5000};
    // Each step of a request that needs no one but the portal: reaching the bus, each method call's
    // reply, and the answer to CreateSession.
    std::chrono::milliseconds portalAnswer{5000};
    // The answers to SelectSources and Start, where the portal may show its dialog and wait for the
    // user to pick a screen or window. Two minutes lets a user read the dialog and decide; past it
    // the dialog is dismissed and the answer is not granted, so a dialog nobody sees never holds
    // the host for good.
    std::chrono::milliseconds userChoice{120000};
    // Closing the request and the session at the end, whatever happened before.
    std::chrono::milliseconds close{1000};
};

inline constexpr PortalTimeouts kPortalTimeouts{};

}  // namespace tavrin::portal
