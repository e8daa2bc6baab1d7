#pragma once

// Writes a text and a line feed to a file descriptor in as few writes as the pipe allows (one,
// where it takes the whole line), so that a reader never sees half a line.

#include <string_view>

namespace tavrin {

// 0 once the whole line is written; otherwise the errno of the failed write (0 is never one: a
// write that took nothing counts as EIO).
int writeLine(int fd, std::string_view text);

}  // namespace tavrin
