// What the kernel shows of another user's process, which that process partly wrote: the records
// are /proc/PID/stat (whose command name may hold any byte, ") R 1 (" included), comm, cmdline,
// environ, cgroup, the sandbox's .flatpak-info and the executable's link target. They go into a
// fake /proc tree that the reader and the running-applications service then read.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "platform/apps/linux_running_applications.h"
#include "platform/apps/proc_reader.h"

namespace {

using namespace tavrin;
using namespace tavrin::apps;

constexpr pid_t kPid = 4242;

const std::filesystem::path& procRoot() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fuzz::fail("cannot make a temporary folder");
        }
        std::filesystem::create_directories(std::filesystem::path(pattern) / std::to_string(kPid) / "root");
        return std::filesystem::path(pattern);
    }();
    return dir;
}

void put(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLogging();
    auto parts = fuzz::records(data, size);
    parts.resize(7);
    const std::string& stat = parts[0];

    (void)parseProcStat(stat);
    // The kernel's own layout around a hostile command name (the comm record, as a process may set
    // it): the parent and start time must come out as written.
    std::string comm = parts[1].substr(0, 64);
    std::erase(comm, '\0');
    const pid_t parent = static_cast<pid_t>(size * 7 + 1);
    const unsigned long long startTime = size * 1000003ULL;
    const std::string line = std::to_string(kPid) + " (" + comm + ") S " + std::to_string(parent) +
                             " 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
                             std::to_string(startTime) +
                             " 1000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    const auto kernelStat = parseProcStat(line);
    if (!kernelStat || kernelStat->parent != parent || kernelStat->startTime != startTime) {
        fuzz::fail("a command name changed the stat record's fields", line);
    }
    (void)flatpakApplicationId(parts[5]);
    if (const auto id = applicationIdFromCgroup(parts[4]); id && !isPlausibleApplicationId(*id)) {
        fuzz::fail("an implausible application ID", *id);
    }

    const auto process = procRoot() / std::to_string(kPid);
    put(process / "stat", stat);
    put(process / "comm", parts[1]);
    put(process / "cmdline", parts[2]);
    put(process / "environ", parts[3]);
    put(process / "cgroup", parts[4]);
    put(process / "root" / ".flatpak-info", parts[5]);
    std::error_code error;
    std::filesystem::remove(process / "exe", error);
    if (!parts[6].empty() && parts[6].find('\0') == std::string::npos && parts[6].size() < 4096) {
        std::filesystem::create_symlink(parts[6], process / "exe", error);
    }

    const ProcReader reader(procRoot().string());
    (void)reader.stat(kPid);
    (void)reader.parent(kPid);
    (void)reader.commandName(kPid);
    (void)reader.executable(kPid);
    (void)reader.commandLine(kPid);
    (void)reader.environmentVariable(kPid, "GIO_LAUNCHED_DESKTOP_FILE");
    (void)reader.cgroup(kPid);
    (void)reader.flatpakInfo(kPid);

    LinuxRunningApplications::Options options;
    options.procRoot = procRoot().string();
    options.locale = "C";
    LinuxRunningApplications applications(std::move(options));
    (void)applications.runningApplication(kPid);
    (void)applications.parentProcessID(kPid);
    return 0;
}
