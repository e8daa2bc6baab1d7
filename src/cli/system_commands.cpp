#include "cli/system_commands.h"

#include <iostream>

namespace tavrin {

namespace {

int unavailable(const char* option) {
    std::cerr << "Error: " << option << " is not available yet\n" << std::flush;
    return 1;
}

class SystemCommands : public Commands {
  public:
    int listProcesses() override { return unavailable("--list-processes"); }
    int watchProcesses(std::int64_t) override { return unavailable("--watch-processes"); }
    int requestScreenAccess() override { return unavailable("--request-screen-access"); }
    int checkScreenAccess() override { return unavailable("--check-screen-access"); }
    int windowOwner(const std::string&) override { return unavailable("--window-owner"); }
    Expected<void, RunError> capture(const Tavrin&) override {
        return unexpected(CommandUnavailable{"Capture"});
    }
};

}  // namespace

std::unique_ptr<Commands> makeSystemCommands() {
    return std::make_unique<SystemCommands>();
}

}  // namespace tavrin
