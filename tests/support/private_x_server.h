#pragma once

// A private Xvfb for the length of a test. The server picks a free display number itself and reports
// it once it accepts connections, so tests never race other X servers on this machine.

#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace tavrin::testing {

class PrivateXServer {
  public:
    // Starts Xvfb with `extraArguments` added to its command line ("-extension", "X-Resource" ...).
    explicit PrivateXServer(const std::vector<std::string>& extraArguments = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Empty when the server could not be started; then `failure()` says why.
    bool started() const { return !display_.empty(); }
    const std::string& failure() const { return failure_; }

    // ":N", and the environment entry that points a client at it.
    const std::string& display() const { return display_; }
    std::string environment() const { return "DISPLAY=" + display_; }

  private:
    std::unique_ptr<Subprocess> server_;
    std::string display_;
    std::string failure_;
};

}  // namespace tavrin::testing
