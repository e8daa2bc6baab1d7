#pragma once

// Screen-recording access, checked silently or requested, answered as one JSON line on `out` and
// as the exit status: 0 granted, 1 not.

#include <iosfwd>

#include "core/display_services.h"

namespace tavrin::ScreenAccessCommand {

int check(DisplayServices& display, std::ostream& out);
int request(DisplayServices& display, std::ostream& out);

}  // namespace tavrin::ScreenAccessCommand
