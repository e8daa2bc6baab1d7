#pragma once

// The entry point: parses the command line and dispatches to exactly one command.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/argument_parser.h"
#include "cli/tavrin.h"
#include "util/expected.h"

namespace tavrin {

// The commands the entry point dispatches to. Each one-shot command returns its exit status.
class Commands {
  public:
    virtual ~Commands() = default;

    virtual int listProcesses() = 0;
    virtual int listMicrophones() = 0;
    virtual int watchProcesses(std::int64_t intervalMs) = 0;
    virtual int requestScreenAccess() = 0;
    virtual int checkScreenAccess() = 0;
    virtual int windowOwner(const std::string& windowArgument) = 0;
    virtual Expected<void, RunError> capture(const Tavrin& settings) = 0;
};

// Parses the arguments (without the program path), runs one command and returns the process exit
// status. Help and the JSON answers go to `out`; "Error: " lines go to `err`.
int main(const std::vector<std::string>& arguments, Commands& commands, std::ostream& out, std::ostream& err);

// The parser with the program's texts and every option declared.
SimpleArgumentParser makeParser();

}  // namespace tavrin
