/*
 * Reads facts about processes from a /proc tree, with a bound on each file read and an empty
 * result when something is missing or malformed. The ProcReader methods build a path under root_,
 * fetch the text through readBoundedFile or a link through readlink, and pass it to parsers that
 * touch no files. Nothing is cached, so two calls with one PID can describe different processes if
 * it was reused in between. A caller that needs to know compares the start time from stat.
 */
#include "platform/apps/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace tavrin::apps {

namespace {

constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kCommLimit = 64;
constexpr std::size_t kCmdlineLimit = 64 * 1024;
constexpr std::size_t kEnvironLimit = 1024 * 1024;
constexpr std::size_t kCgroupLimit = 64 * 1024;
// flatpakInfo asks for the whole file, so a longer one is refused instead of cut.
constexpr std::size_t kFlatpakInfoLimit = 64 * 1024;
constexpr std::size_t kStatusLimit = 16 * 1024;
// A process with more descriptors than this is read up to here.
constexpr std::size_t kDescriptorLimit = 64 * 1024;

// Owns the descriptor and closes it on every way out of the scope. A negative value from a failed
// open is kept for the caller to test and is not closed. Copying is barred because a second close
// could hit a number already given to another file.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The same ownership for a directory stream. A failed opendir leaves null, which callers must test
// before readdir and which the destructor passes over.
class Directory {
  public:
    explicit Directory(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Directory() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

// A directory entry's name as a PID, when it is one.
std::optional<pid_t> pidNamed(const char* name) {
    pid_t pid = 0;
    const std::string_view text(name);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Names such as "self" or "12abc" fail because the number must take up the whole name; zero
    // and negatives are no process's PID.
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The value of the first "Key:" line of a /proc status text.
std::optional<std::string_view> statusValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The colon must follow at once, so a longer key that begins the same does not match. The
        // value keeps its leading tab, which parseNamespacePids skips.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> readLink(const std::string& path) {
    char buffer[256];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink cuts a long target silently and adds no NUL, so a full buffer may mean a cut one
    // and is refused. Targets of up to 255 bytes pass, ample for texts such as "pid:[4026531836]".
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// A NUL ends a part, so the last one adds no empty part, but empty parts in between stay and
// arguments keep their positions: "a", NUL, NUL, "b", NUL gives "a", "" and "b". A tail without a
// NUL counts as a part.
std::vector<std::string> splitNul(const std::string& data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < data.size()) {
        auto end = data.find('\0', start);
        if (end == std::string::npos) {
            end = data.size();
        }
        parts.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::string> readBoundedFile(const std::string& path, std::size_t maxBytes, bool whole,
                                           LastLink lastLink) {
    // Non-blocking and only regular files: a FIFO or device planted where a file is expected
    // must not stall the tool.
    const int follow = lastLink == LastLink::followed ? 0 : O_NOFOLLOW;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | follow));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    // Checks the opened descriptor, not the path, so the file tested is the one read. The size is
    // not consulted, since /proc files commonly report zero; reading goes on to the end instead.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string data;
    char buffer[4096];
    // The "<=" tells a file that just fits from a longer one. With a limit of 4096, a file of 4096
    // bytes gets one more read, which returns 0 and hands back the data; one of 5000 leaves the
    // loop.
    while (data.size() <= maxBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // Reached just when the file is longer than maxBytes: the caller chose between no answer and
    // the first maxBytes bytes.
    if (whole) {
        return std::nullopt;
    }
    data.resize(maxBytes);
    return data;
}

// The position of a PID tells its namespace, outermost first, so one bad field voids the list
// instead of shifting the rest. "4242" and "7" separated by a tab give 4242, then 7.
std::optional<std::vector<pid_t>> parseNamespacePids(std::string_view text) {
    std::vector<pid_t> pids;
    while (true) {
        const auto begin = text.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
            break;
        }
        text.remove_prefix(begin);
        // The last number has no blank after it; the minimum turns npos into the end of the text.
        const auto end = std::min(text.find_first_of(" \t"), text.size());
        pid_t pid = 0;
        const auto [ptr, error] = std::from_chars(text.data(), text.data() + end, pid);
        if (error != std::errc() || ptr != text.data() + end || pid <= 0) {
            return std::nullopt;
        }
        pids.push_back(pid);
        text.remove_prefix(end);
    }
    if (pids.empty()) {
        return std::nullopt;
    }
    return pids;
}

// "socket:[12345]" gives 12345, while links to files, pipes and the like give nothing. Empty
// brackets fail in from_chars.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) {
        return std::nullopt;
    }
    link.remove_prefix(kPrefix.size());
    link.remove_suffix(1);
    std::uint64_t inode = 0;
    const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (error != std::errc() || end != link.data() + link.size() || inode == 0) {
        return std::nullopt;
    }
    return inode;
}

std::optional<ProcStat> parseProcStat(const std::string& text) {
    // The name in parentheses may itself hold spaces and parentheses, as in "42 (a) b) S 1", so
    // counting starts after the last ")". No later field contains one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt,
    // cmajflt, utime, stime, cutime, cstime, priority, nice, num_threads, itrealvalue, starttime.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (fields.size() < 20) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(begin);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end);
    }
    // Index 1 is the parent and index 19 the start time, so a text with fewer than 20 fields after
    // the name lacks one of them.
    if (fields.size() < 20) {
        return std::nullopt;
    }
    ProcStat stat;
    const auto parent = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), stat.parent);
    const auto start =
        std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), stat.startTime);
    // Both fields must be numbers to their last character; a half-read record is not returned.
    if (parent.ec != std::errc() || parent.ptr != fields[1].data() + fields[1].size() ||
        start.ec != std::errc() || start.ptr != fields[19].data() + fields[19].size()) {
        return std::nullopt;
    }
    return stat;
}

ProcReader::ProcReader(std::string root) : root_(std::move(root)) {}

std::string ProcReader::path(pid_t pid, const char* entry) const {
    return root_ + "/" + std::to_string(pid) + "/" + entry;
}

std::optional<ProcStat> ProcReader::stat(pid_t pid) const {
    const auto text = readBoundedFile(path(pid, "stat"), kStatLimit);
    return text ? parseProcStat(*text) : std::nullopt;
}

// Reads the file anew on each call. The kernel gives 0 as the parent of PID 1, so a walk upwards
// must expect a number that names no process.
std::optional<pid_t> ProcReader::parent(pid_t pid) const {
    const auto text = readBoundedFile(path(pid, "stat"), kStatLimit);
    if (!text) {
        return std::nullopt;
    }
    const auto stat = parseProcStat(*text);
    if (!stat) {
        return std::nullopt;
    }
    return stat->parent;
}

std::optional<std::string> ProcReader::commandName(pid_t pid) const {
    auto text = readBoundedFile(path(pid, "comm"), kCommLimit);
    if (!text) {
        return std::nullopt;
    }
    // The kernel ends the text with a newline that is not part of the name.
    if (!text->empty() && text->back() == '\n') {
        text->pop_back();
    }
    return text;
}

std::optional<std::string> ProcReader::executable(pid_t pid) const {
    char buffer[4096];
    const ssize_t n = ::readlink(path(pid, "exe").c_str(), buffer, sizeof buffer);
    // A full buffer may hold a cut path and is refused. The link is also unreadable for kernel
    // threads and for processes tavrin may not inspect.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    std::string target(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix once the file is unlinked, for instance when an upgrade replaces
    // a running program. Without it the path can still match a desktop entry.
    if (target.ends_with(kDeleted)) {
        target.resize(target.size() - kDeleted.size());
    }
    return target;
}

// An empty list stands both for an unreadable file and for a process without arguments, such as a
// kernel thread, so callers check the size before indexing.
std::vector<std::string> ProcReader::commandLine(pid_t pid) const {
    const auto data = readBoundedFile(path(pid, "cmdline"), kCmdlineLimit);
    return data ? splitNul(*data) : std::vector<std::string>{};
}

std::optional<std::string> ProcReader::environmentVariable(pid_t pid, const std::string& name) const {
    const auto data = readBoundedFile(path(pid, "environ"), kEnvironLimit);
    if (!data) {
        return std::nullopt;
    }
    // The "=" belongs to the prefix, or a search for GIO_LAUNCHED_DESKTOP_FILE would also match
    // GIO_LAUNCHED_DESKTOP_FILE_PID. The first match wins.
    const std::string prefix = name + "=";
    for (auto& entry : splitNul(*data)) {
        if (entry.starts_with(prefix)) {
            return entry.substr(prefix.size());
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProcReader::cgroup(pid_t pid) const {
    return cgroup(pid, false);
}

std::optional<std::string> ProcReader::unifiedCgroup(pid_t pid) const {
    return cgroup(pid, true);
}

// The unified hierarchy wins wherever its line stands. Without one, the path of the first other
// hierarchy serves, unless unifiedOnly asks for a path that fits below the unified mount.
std::optional<std::string> ProcReader::cgroup(pid_t pid, bool unifiedOnly) const {
    const auto data = readBoundedFile(path(pid, "cgroup"), kCgroupLimit);
    if (!data) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    std::string_view rest = *data;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // hierarchy-ID:controllers:path
        const auto firstColon = line.find(':');
        const auto secondColon =
            firstColon == std::string_view::npos ? firstColon : line.find(':', firstColon + 1);
        if (secondColon == std::string_view::npos) {
            continue;
        }
        std::string cgroupPath(line.substr(secondColon + 1));
        // In "0::/user.slice/x" the text before the second colon is "0:", which marks the unified
        // hierarchy: number 0 and no controllers. Colons inside the path itself are kept.
        if (line.substr(0, secondColon) == "0:") {
            return cgroupPath;
        }
        if (!first && !unifiedOnly) {
            first = std::move(cgroupPath);
        }
    }
    return first;
}

std::optional<uid_t> ProcReader::realUserId(pid_t pid) const {
    const auto data = readBoundedFile(path(pid, "status"), kStatusLimit);
    if (!data) {
        return std::nullopt;
    }
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    constexpr std::string_view kKey = "Uid:";
    std::string_view rest = *data;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with(kKey)) {
            continue;
        }
        line.remove_prefix(kKey.size());
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(begin);
        uid_t uid = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
        // The real UID is the first of the four numbers and must end at a blank or at the line's
        // end. The end is tested first, so that nothing past the line is read.
        const bool ended = ptr == line.data() + line.size() || *ptr == '\t' || *ptr == ' ';
        if (ec != std::errc() || ptr == line.data() || !ended) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

// Goes through the process's own root link, so it finds the file that Flatpak places at the root
// of the sandbox. A cut text could lack the group a caller looks for, hence the whole file or
// nothing.
std::optional<std::string> ProcReader::flatpakInfo(pid_t pid) const {
    return readBoundedFile(path(pid, "root/.flatpak-info"), kFlatpakInfoLimit, true);
}

// A snapshot in directory order: a listed process may have ended by the time it is asked about. A
// root that cannot be opened gives an empty list.
std::vector<pid_t> ProcReader::processes() const {
    std::vector<pid_t> pids;
    Directory dir(root_);
    if (dir.get() == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (const auto pid = pidNamed(entry->d_name)) {
            pids.push_back(*pid);
        }
    }
    return pids;
}

std::optional<std::vector<pid_t>> ProcReader::namespacePids(pid_t pid) const {
    const auto data = readBoundedFile(path(pid, "status"), kStatusLimit);
    const auto value = data ? statusValue(*data, "NSpid") : std::nullopt;
    return value ? parseNamespacePids(*value) : std::nullopt;
}

// The link's text identifies the namespace: two processes share it when their texts are equal.
// networkNamespace works the same way.
std::optional<std::string> ProcReader::pidNamespace(pid_t pid) const {
    return readLink(path(pid, "ns/pid"));
}

std::optional<std::string> ProcReader::networkNamespace(pid_t pid) const {
    return readLink(path(pid, "ns/net"));
}

// No result means that the descriptors could not be listed; an empty list means that no socket was
// found. Descriptors sharing one socket each add its inode, so duplicates can occur.
std::optional<std::vector<std::uint64_t>> ProcReader::socketInodes(pid_t pid) const {
    const std::string folder = path(pid, "fd");
    Directory dir(folder);
    if (dir.get() == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> inodes;
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // "." and ".." are passed over before counting. Past the limit, entries are still walked
        // but their links are not read.
        if (entry->d_name[0] == '.' || ++seen > kDescriptorLimit) {
            continue;
        }
        // A descriptor closed since it was listed has no link any more and is skipped.
        const auto link = readLink(folder + "/" + entry->d_name);
        if (const auto inode = link ? socketInodeOfLink(*link) : std::nullopt) {
            inodes.push_back(*inode);
        }
    }
    return inodes;
}

}  // namespace tavrin::apps
