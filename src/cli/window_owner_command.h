#pragma once

// The process that owns a window, given its window number as the command line wrote it: one JSON
// line on `out`, {"ownerPid":PID} with status 0, or {"ownerPid":null} with status 1.

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "core/display_services.h"

namespace tavrin::WindowOwnerCommand {

std::int32_t run(std::string_view windowArgument, DisplayServices& display, std::ostream& out);

}  // namespace tavrin::WindowOwnerCommand
