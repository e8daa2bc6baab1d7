#pragma once

// Shared by the fuzz targets: a logger that drops everything, the input cut into records, and an
// in-memory file to catch what the code under test writes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/tavrin_logger.h"
#include "util/unique_fd.h"

namespace tavrin::fuzz {

class NullLogger : public TavrinLogger {
  public:
    void log(MessageType, std::string_view, const LogContext*) override {}
};

// Installs the null logger once, so that code under test may log without writing to stderr.
inline void silenceLogging() {
    static const bool installed = [] {
        TavrinLogging::setLogger(std::make_shared<NullLogger>());
        return true;
    }();
    (void)installed;
}

// The input as text records separated by form feeds (a byte no seed needs), so that one input
// can carry several values and the seeds stay readable.
inline std::vector<std::string> records(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const auto end = rest.find('\f');
        parts.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        rest.remove_prefix(end + 1);
    }
}

// A broken promise of the code under test: libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s [%.*s]\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Whether the text is valid UTF-8 (the JSON writer's strict mode refuses anything else).
inline bool isValidUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// The text as exactly one line holding one JSON value: a single line feed, at the end. Anything
// else is a broken promise.
inline Json parseOneJsonLine(const std::string& text) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
        fail("not exactly one line", text);
    }
    try {
        return Json::parse(std::string_view(text).substr(0, text.size() - 1));
    } catch (const Json::exception&) {
        fail("not valid JSON", text);
    }
}

// A file in memory that code under test writes to as it would to standard output or standard
// error. `take` returns what was written since the last take and leaves the file empty.
class MemoryFile {
  public:
    explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (!fd_.valid()) {
            fail("memfd_create");
        }
    }

    int fd() const { return fd_.get(); }

    std::string take() {
        std::string text;
        char buffer[4096];
        ::lseek(fd(), 0, SEEK_SET);
        ssize_t n;
        while ((n = ::read(fd(), buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (::ftruncate(fd(), 0) != 0 || ::lseek(fd(), 0, SEEK_SET) != 0) {
            fail("cannot empty the output file");
        }
        return text;
    }

  private:
    UniqueFd fd_;
};

}  // namespace tavrin::fuzz
