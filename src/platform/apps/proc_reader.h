#pragma once

// Reads what the kernel tells about a process under /proc (or a tree laid out the same way, for
// tests). Every value comes from another program and is treated as untrusted bytes: reads are
// bounded, nothing blocks, and no path is built from what a process wrote.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::apps {

struct ProcStat {
    pid_t parent = 0;
    unsigned long long startTime = 0;  // clock ticks since boot
};

class ProcReader {
  public:
    explicit ProcReader(std::string root = "/proc");

    // The parent PID and start time (which tells a reused PID apart) from /proc/PID/stat; none
    // when the process does not exist.
    std::optional<ProcStat> stat(pid_t pid) const;
    // The parent PID from /proc/PID/stat; none when the process does not exist.
    std::optional<pid_t> parent(pid_t pid) const;
    // The command name (/proc/PID/comm) without its line feed.
    std::optional<std::string> commandName(pid_t pid) const;
    // The executable's path, without the " (deleted)" the kernel adds for a replaced file.
    std::optional<std::string> executable(pid_t pid) const;
    // The command line's words.
    std::vector<std::string> commandLine(pid_t pid) const;
    // One variable of the process's environment.
    std::optional<std::string> environmentVariable(pid_t pid, const std::string& name) const;
    // The cgroup path of the unified hierarchy ("0::/user.slice/..."), else the first one listed.
    std::optional<std::string> cgroup(pid_t pid) const;
    // The cgroup path of the unified hierarchy alone; none on a system without one.
    std::optional<std::string> unifiedCgroup(pid_t pid) const;
    // The real user ID from /proc/PID/status.
    std::optional<uid_t> realUserId(pid_t pid) const;
    // The text of .flatpak-info at the root of the process's file system (Flatpak's sandbox marker).
    std::optional<std::string> flatpakInfo(pid_t pid) const;

    // Every process listed, in no particular order.
    std::vector<pid_t> processes() const;
    // The process's PID in each PID namespace it is in (NSpid in /proc/PID/status), from this
    // tree's own namespace (first) to the process's own (last); none when it is gone or the kernel
    // does not tell.
    std::optional<std::vector<pid_t>> namespacePids(pid_t pid) const;
    // The PID namespace the process lives in, as its ns/pid link names it ("pid:[4026531836]").
    std::optional<std::string> pidNamespace(pid_t pid) const;
    // The network namespace it lives in, as its ns/net link names it ("net:[4026531840]").
    std::optional<std::string> networkNamespace(pid_t pid) const;
    // The inodes of the sockets its file descriptors hold; none when they cannot be read (the
    // process is gone, or belongs to someone else).
    std::optional<std::vector<std::uint64_t>> socketInodes(pid_t pid) const;

    const std::string& root() const { return root_; }

  private:
    std::string path(pid_t pid, const char* entry) const;
    std::optional<std::string> cgroup(pid_t pid, bool unifiedOnly) const;

    std::string root_;
};

// Whether readBoundedFile follows a symbolic link in the path's last component. Under /proc it
// must not: a link a process made at its root would resolve against our root, not its own. A
// desktop entry may: Flatpak exports each one as a link into the app's deployed files, and a
// bounded read of a regular file is safe wherever the link points.
enum class LastLink { refused, followed };

// Reads a regular file (procfs files included) of at most maxBytes; none when it cannot be
// opened, is not a regular file, or is longer than allowed and `whole` is asked for.
std::optional<std::string> readBoundedFile(const std::string& path, std::size_t maxBytes, bool whole = false,
                                           LastLink lastLink = LastLink::refused);

// The PIDs of an NSpid line's value ("4711\t2"); none when it holds anything else.
std::optional<std::vector<pid_t>> parseNamespacePids(std::string_view text);

// The inode of a descriptor link that names a socket ("socket:[4711]").
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link);

// The parent PID and start time from the text of /proc/PID/stat. The command name inside it may
// hold any byte, parentheses and spaces included, so fields are counted from its last ')'.
std::optional<ProcStat> parseProcStat(const std::string& text);

}  // namespace tavrin::apps
