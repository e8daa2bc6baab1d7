#pragma once

// Real Flatpak apps, started with `flatpak run`, on a private audio session that lives on
// /run/user/UID as a desktop's does (Flatpak hands an app the sockets it finds there). This test
// process moves into a mount namespace of its own with a tmpfs on /run/user, where the session's
// runtime folder is bound: nothing of the machine changes. The apps are built on the runtime that
// scripts/flatpak-runtime made once (an installation of its own, named by FLATPAK_SYSTEM_DIR) and
// installed into a user installation under the test's HOME.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/audio_session.h"
#include "support/subprocess.h"

namespace tavrin::testing {

class FlatpakSession {
  public:
    struct App {
        std::string id;                        // its app ID, "org.tavrin.Meeting"
        std::string name;                      // its desktop entry's Name
        std::string program;                   // what its command runs: "paplay" or "pw-play"
        std::vector<std::string> permissions;  // as build-finish takes them: "--share=network"
    };

    // A running app: `flatpak run`, and the app's own process.
    struct Running {
        std::unique_ptr<Subprocess> flatpak;
        pid_t pid = -1;  // on this machine; -1 when it did not start
    };

    // Why the session cannot be made here (not root, no flatpak, the runtime was not made, no
    // mount namespace); none when it can.
    static std::optional<std::string> unavailable();

    // Builds and installs the apps under `home` and starts the session.
    FlatpakSession(const std::filesystem::path& home, const std::vector<App>& apps);
    ~FlatpakSession();
    FlatpakSession(const FlatpakSession&) = delete;
    FlatpakSession& operator=(const FlatpakSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    AudioSession& audio() { return *audio_; }

    // What tavrin runs with: the test's HOME and data folders, so that the apps' exported entries
    // are the only ones it sees.
    std::vector<std::string> environment() const;

    // Starts an installed app with `flatpak run`, with these arguments for its program, and waits up
    // to five seconds for that program to run.
    Running run(const std::string& id, const std::vector<std::string>& arguments);

  private:
    // Runs flatpak with the session's environment; false (with the error noted) when it fails.
    bool flatpak(const std::vector<std::string>& arguments);
    std::vector<std::string> flatpakEnvironment() const;

    std::filesystem::path home_;
    std::unique_ptr<AudioSession> audio_;
    std::vector<App> apps_;
    std::string error_;
};

}  // namespace tavrin::testing
