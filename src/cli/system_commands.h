#pragma once

#include <memory>

#include "cli/tavrin_main.h"

namespace tavrin {

// The commands as the tavrin binary runs them, on this machine's real services.
std::unique_ptr<Commands> makeSystemCommands();

}  // namespace tavrin
