#include "cli/window_owner_command.h"

#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace tavrin::WindowOwnerCommand {

namespace {

// An unsigned 32-bit decimal number: an optional "+" or "-", then ASCII digits and nothing else.
// A minus sign is accepted only before zero, so negative numbers never wrap around.
std::optional<std::uint32_t> parseWindowId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The first recorded owner that is a real process ID: positive and within the signed 32-bit range.
std::optional<std::int32_t> resolveOwnerPid(std::uint32_t windowId, DisplayServices& display) {
    for (const std::int64_t pid : display.windowOwnerPids(windowId)) {
        if (pid > 0 && pid <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(pid);
        }
    }
    return std::nullopt;
}

void emit(std::optional<std::int32_t> ownerPid, std::ostream& out) {
    if (ownerPid) {
        out << "{\"ownerPid\":" + std::to_string(*ownerPid) + "}\n" << std::flush;
    } else {
        out << "{\"ownerPid\":null}\n" << std::flush;
    }
}

}  // namespace

std::int32_t run(std::string_view windowArgument, DisplayServices& display, std::ostream& out) {
    const auto windowId = parseWindowId(windowArgument);
    const auto ownerPid = windowId ? resolveOwnerPid(*windowId, display) : std::nullopt;
    emit(ownerPid, out);
    return ownerPid ? 0 : 1;
}

}  // namespace tavrin::WindowOwnerCommand
