#include <iostream>
#include <string>
#include <vector>

#include "cli/system_audio_hardware.h"
#include "cli/system_commands.h"
#include "cli/tavrin_main.h"

int main(int argc, char** argv) {
    // A backend's helper is this executable started again under a name of its own; no command line
    // leads there.
    if (argc > 0) {
        tavrin::runAudioBackendHelperIfAsked(argv[0]);
    }
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto commands = tavrin::makeSystemCommands();
    return tavrin::main(arguments, *commands, std::cout, std::cerr);
}
