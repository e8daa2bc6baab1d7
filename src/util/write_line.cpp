/*
 * Joins text and line feed in one buffer, then writes what remains until nothing is left or a
 * write fails.
 */
#include "util/write_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin {

int writeLine(int fd, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = ::write(fd, line.data() + written, line.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            // The signal came before any byte was taken, so the same remainder is tried again.
            continue;
        } else {
            return result < 0 && errno != 0 ? errno : EIO;
        }
    }
    return 0;
}

}  // namespace tavrin
