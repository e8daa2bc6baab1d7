// What the kernel shows of another user's process, which that process partly wrote: the records
// are /proc/PID/stat (whose command name may hold any byte, ") R 1 (" included), comm, cmdline,
// environ, cgroup, the sandbox's .flatpak-info, the executable's link target and status; then what
// the user's own programs write: the Flatpak instance's bwrapinfo.json, and the cgroup.procs of
// the application unit. They go into a fake /proc, cgroup and runtime tree that the reader and
// the running-applications service then read.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "fuzz_support.h"
#include "platform/apps/linux_running_applications.h"
#include "platform/apps/proc_reader.h"

namespace {

using namespace tavrin;
using namespace tavrin::apps;

constexpr pid_t kPid = 4242;

const std::filesystem::path& treeRoot() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fuzz::fail("cannot make a temporary folder");
        }
        std::filesystem::create_directories(std::filesystem::path(pattern) / "proc" / std::to_string(kPid) /
                                            "root");
        return std::filesystem::path(pattern);
    }();
    return dir;
}

std::filesystem::path procRoot() {
    return treeRoot() / "proc";
}

void put(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLogging();
    auto parts = fuzz::records(data, size);
    parts.resize(10);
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
    const auto instance = flatpakInstanceId(parts[5]);
    if (instance && (instance->empty() || instance->find_first_not_of("0123456789") != std::string::npos)) {
        fuzz::fail("an instance ID that is not all digits", *instance);
    }
    if (const auto child = bwrapChildPid(parts[8]); child && *child <= 1) {
        fuzz::fail("a child PID of 1 or less");
    }
    for (const pid_t member : parseCgroupProcs(parts[9])) {
        if (member <= 0) {
            fuzz::fail("a cgroup member PID of 0 or less");
        }
    }
    std::string cgroupPath = parts[4];
    if (const auto colon = cgroupPath.find("::"); colon != std::string::npos) {
        cgroupPath = cgroupPath.substr(colon + 2, cgroupPath.find('\n', colon) - colon - 2);
    }
    const auto unit = applicationUnitCgroup(cgroupPath);
    if (unit && (!cgroupPath.starts_with(*unit) || unit->find("/../") != std::string::npos ||
                 unit->ends_with("/..") || !unit->starts_with('/'))) {
        fuzz::fail("a unit's cgroup outside the process's own path", *unit);
    }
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
    put(process / "status", parts[7]);
    // The runtime folder and the cgroup tree are laid out anew for each input.
    const auto runtime = treeRoot() / "run";
    const auto cgroups = treeRoot() / "cgroup";
    std::error_code ignored;
    static bool laidOut = false;
    if (std::exchange(laidOut, false)) {
        std::filesystem::remove_all(runtime, ignored);
        std::filesystem::remove_all(cgroups, ignored);
    }
    const ProcReader statusReader(procRoot().string());
    if (const auto user = statusReader.realUserId(kPid); user && instance) {
        const auto folder = runtime / std::to_string(*user) / ".flatpak" / *instance;
        std::filesystem::create_directories(folder, ignored);
        put(folder / "bwrapinfo.json", parts[8]);
        laidOut = true;
    }
    if (unit && unit->size() < 1024) {
        std::filesystem::create_directories(cgroups.string() + *unit, ignored);
        put(cgroups.string() + *unit + "/cgroup.procs", parts[9]);
        laidOut = true;
    }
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
    (void)reader.unifiedCgroup(kPid);

    LinuxRunningApplications::Options options;
    options.procRoot = procRoot().string();
    options.cgroupRoot = cgroups.string();
    options.runtimeRoot = runtime.string();
    options.locale = "C";
    LinuxRunningApplications applications(std::move(options));
    (void)applications.runningApplication(kPid);
    (void)applications.parentProcessID(kPid);
    // Only PIDs of the tree can answer: this one, or 0 and below for none of ours.
    if (const pid_t responsible = applications.responsibleProcess(kPid); responsible != kPid) {
        fuzz::fail("a responsible process that does not exist", std::to_string(responsible));
    }
    return 0;
}
