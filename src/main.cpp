#include <iostream>
#include <string>
#include <vector>

#include "cli/system_commands.h"
#include "cli/tavrin.h"
#include "platform/pipewire/stream_target_guard.h"

int main(int argc, char** argv) {
    // The stream target guard is this executable started again under its own name; no command line
    // leads there.
    if (argc > 0 && tavrin::pipewire::isStreamTargetGuardProcess(argv[0])) {
        tavrin::pipewire::runStreamTargetGuard();
    }
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto commands = tavrin::makeSystemCommands();
    return tavrin::Tavrin::main(arguments, *commands, std::cout, std::cerr);
}
