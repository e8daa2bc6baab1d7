#include <iostream>
#include <string>
#include <vector>

#include "cli/system_commands.h"
#include "cli/tavrin.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto commands = tavrin::makeSystemCommands();
    return tavrin::Tavrin::main(arguments, *commands, std::cout, std::cerr);
}
