/*
 * Finds Xvfb on the search path, launches it and waits until it reports the display it took. The
 * display string is filled only on success; otherwise the failure text is set and started() stays
 * false.
 */
#include "support/private_x_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tavrin::testing {

namespace {

std::string findXvfb() {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = directory + "/Xvfb";
        // The first executable match wins, in the order of the PATH entries.
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

PrivateXServer::PrivateXServer(const std::vector<std::string>& extraArguments) {
    const std::string xvfb = findXvfb();
    if (xvfb.empty()) {
        failure_ = "Xvfb is not installed (scripts/install-deps installs it)";
        return;
    }
    // -displayfd 1: the server writes the display number it took to its stdout when it is ready.
    std::vector<std::string> arguments{"-displayfd", "1",       "-nolisten", "tcp",
                                       "-noreset",   "-screen", "0",         "320x240x24"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    server_ = std::make_unique<Subprocess>(xvfb, arguments);
    // The newline marks the number as complete; without it, a partial read of "12" could pass as
    // display 1.
    const bool ready = server_->pumpUntil([&] { return server_->out().find('\n') != std::string::npos; },
                                          std::chrono::seconds(30));
    if (!ready) {
        failure_ = "Xvfb did not start: " + server_->err();
        return;
    }
    display_ = ":" + server_->out().substr(0, server_->out().find('\n'));
}

PrivateXServer::~PrivateXServer() {
    // Null when Xvfb was not found. A server that missed the start deadline is still held here and
    // gets terminated too.
    if (server_) {
        server_->signal(SIGTERM);
        server_->finish(std::chrono::seconds(10));
    }
}

}  // namespace tavrin::testing
