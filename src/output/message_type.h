#pragma once

#include <string_view>

namespace tavrin {

// The six kinds of line on standard error. The wire text is the only form in which a kind leaves
// the process.
enum class MessageType { metadata, streamStart, streamStop, info, error, debug };

std::string_view wireText(MessageType type);

}  // namespace tavrin
