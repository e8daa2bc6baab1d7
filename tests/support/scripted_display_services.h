/*
 * Both access calls return the same flag, so a request grants nothing unless the test sets it;
 * window queries are answered from a map and logged in the order they came.
 */
#pragma once

// Display services that answer from a script and remember what they were asked.

#include <cstdint>
#include <map>
#include <vector>

#include "core/display_services.h"

namespace tavrin::testing {

class ScriptedDisplayServices : public DisplayServices {
  public:
    bool preflightScreenCaptureAccess() override {
        ++preflightCalls;
        return accessGranted;
    }
    bool requestScreenCaptureAccess() override {
        ++requestCalls;
        return accessGranted;
    }
    std::vector<std::int64_t> windowOwnerPids(std::uint32_t windowId) override {
        askedWindows.push_back(windowId);
        // Looked up with find, because operator[] would add an empty entry to the test's own map.
        const auto it = ownerPids.find(windowId);
        return it == ownerPids.end() ? std::vector<std::int64_t>{} : it->second;
    }

    bool accessGranted = false;
    std::map<std::uint32_t, std::vector<std::int64_t>> ownerPids;

    int preflightCalls = 0;
    int requestCalls = 0;
    std::vector<std::uint32_t> askedWindows;
};

}  // namespace tavrin::testing
