#pragma once

// A desktop portal that answers from a script and counts what it was asked.

#include "core/screen_cast_portal.h"

namespace tavrin::testing {

class ScriptedScreenCastPortal : public ScreenCastPortal {
  public:
    Expected<ScreenCastSupport, Error> screenCastSupport() override {
        ++supportCalls;
        return support;
    }
    Expected<bool, Error> requestScreenCast() override {
        ++requestCalls;
        return request;
    }

    Expected<ScreenCastSupport, Error> support = ScreenCastSupport{4, 1};
    Expected<bool, Error> request = true;

    int supportCalls = 0;
    int requestCalls = 0;
};

}  // namespace tavrin::testing
