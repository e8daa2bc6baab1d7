#include "cli/system_commands.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/microphone_list_command.h"
#include "cli/process_application_resolver.h"
#include "cli/process_list_command.h"
#include "cli/screen_access_command.h"
#include "cli/system_audio_hardware.h"
#include "cli/window_owner_command.h"
#include "core/audio_process_lister.h"
#include "core/wayland_display_services.h"
#include "output/tavrin_logger.h"
#include "platform/apps/host_family.h"
#include "platform/apps/linux_running_applications.h"
#include "platform/display/x11_display_services.h"
#include "platform/portal/desktop_portal.h"

namespace tavrin {

namespace {

// The audio process list from the audio server and the desktop: once, or whenever it changes.
int runProcessList(std::optional<std::int64_t> watchIntervalMs) {
    const auto hardware = makeSystemAudioHardware();
    auto options = apps::LinuxRunningApplications::optionsFromEnvironment();
    options.clientName = [&hardware](pid_t pid) { return hardware->clientApplicationName(pid); };
    apps::LinuxRunningApplications applications(std::move(options));
    AudioProcessLister lister(*hardware, applications);
    lister.setClientsWithoutProcess([&hardware] {
        std::vector<ClientWithoutProcess> clients;
        for (const BackendProcess& client : hardware->clientsWithoutProcess()) {
            clients.push_back({client.playing, client.bundleId, client.applicationName});
        }
        return clients;
    });
    const ProcessListCommand command([&lister] { return lister.list(); });
    return watchIntervalMs ? command.watch(*watchIntervalMs) : command.runOnce();
}

// Runs a screen-access command on this session's display services: the desktop portal on a Wayland
// session (XWayland's X server answers for nothing there but its own windows), the X server otherwise.
template <typename Command>
int onDisplay(Command command) {
    X11DisplayServices x11;
    if (!isWaylandSession()) {
        return command(x11);
    }
    portal::DesktopPortal portal;
    WaylandDisplayServices wayland(portal, x11);
    return command(wayland);
}

// The host (tavrin's parent) as it is now, read before anything else of the capture: the sooner,
// the less likely it has ended meanwhile. Its Flatpak's app ID joins the applications left out,
// which also takes the app's clients whose process cannot be told (another sandbox of the app, or
// every client when tavrin runs inside it).
Expected<std::shared_ptr<apps::HostFamily>, RunError> hostToLeaveOut(Tavrin& settings) {
    auto identity = apps::readHostIdentity(apps::ProcReader(), ::getpid());
    if (!identity) {
        // Init's family is every process; and a capture without the option would take the host's
        // helpers, which may live on: the host is told instead.
        logger()->error("Cannot leave out the host",
                        {{"reason", identity.error()}, {"parent_pid", std::to_string(::getppid())}});
        return unexpected(RunError(ExitCode::failure));
    }
    LogContext context = {{"pid", std::to_string(identity->pid)}};
    if (identity->flatpakAppId) {
        context.emplace_back("app_id", *identity->flatpakAppId);
        settings.excludeApps.push_back(*identity->flatpakAppId);
    }
    if (identity->snapName) {
        context.emplace_back("snap", *identity->snapName);
    }
    logger()->debug("Leaving out the host", context);
    return std::make_shared<apps::HostFamily>(std::move(identity).value());
}

class SystemCommands : public Commands {
  public:
    int listProcesses() override { return runProcessList(std::nullopt); }
    int listMicrophones() override {
        const auto hardware = makeSystemAudioHardware();
        return MicrophoneListCommand([&hardware] { return hardware->microphones(); }).run();
    }
    int watchProcesses(std::int64_t intervalMs) override { return runProcessList(intervalMs); }
    int requestScreenAccess() override {
        return onDisplay(
            [](DisplayServices& display) { return ScreenAccessCommand::request(display, std::cout); });
    }
    int checkScreenAccess() override {
        return onDisplay(
            [](DisplayServices& display) { return ScreenAccessCommand::check(display, std::cout); });
    }
    int windowOwner(const std::string& windowArgument) override {
        X11DisplayServices display;
        return WindowOwnerCommand::run(windowArgument, display, std::cout);
    }
    Expected<void, RunError> capture(const Tavrin& asked) override {
        Tavrin settings = asked;
        std::shared_ptr<apps::HostFamily> host;
        if (settings.excludeHost) {
            auto found = hostToLeaveOut(settings);
            if (!found) {
                return unexpected(std::move(found).error());
            }
            host = std::move(found).value();
        }
        const auto hardware = makeSystemAudioHardware();
        if (host) {
            hardware->setAlsoListed([host](pid_t pid) { return host->contains(pid); });
        }
        if (!settings.includeApps.empty() || !settings.excludeApps.empty()) {
            auto resolver = std::make_shared<ProcessApplicationResolver>(*hardware);
            hardware->setApplicationResolver([resolver](pid_t pid) { return resolver->applicationOf(pid); });
        }
        hardware->setServerWait(std::chrono::milliseconds(std::llround(settings.serverWait * 1000)));
        return settings.run(*hardware);
    }
};

}  // namespace

std::unique_ptr<Commands> makeSystemCommands() {
    return std::make_unique<SystemCommands>();
}

}  // namespace tavrin
