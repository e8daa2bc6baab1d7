// The window-owner argument as the command line wrote it. A display that records what it was asked
// checks that exactly the decimal numbers of 32 bits (with an optional sign, minus only before
// zero) reach the display, and that the answer is one JSON line.

#include <sstream>

#include "cli/window_owner_command.h"
#include "fuzz_support.h"

namespace {

using namespace tavrin;

class RecordingDisplay : public DisplayServices {
  public:
    bool preflightScreenCaptureAccess() override { return false; }
    bool requestScreenCaptureAccess() override { return false; }
    std::vector<std::int64_t> windowOwnerPids(std::uint32_t windowId) override {
        asked = windowId;
        return {static_cast<std::int64_t>(windowId) - 5};
    }

    std::optional<std::uint32_t> asked;
};

// The same rule written another way: the text without its sign is 1 to 10 digits whose value
// fits in 32 bits (leading zeros allowed), and a minus sign only stands before zero.
std::optional<std::uint32_t> expectedWindowId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    while (text.size() > 1 && text[0] == '0') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto value = std::stoull(std::string(text));
    if (value > UINT32_MAX || (negative && value != 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view argument(reinterpret_cast<const char*>(data), size);
    RecordingDisplay display;
    std::ostringstream out;
    const int status = WindowOwnerCommand::run(argument, display, out);

    if (display.asked != expectedWindowId(argument)) {
        fuzz::fail("the display was asked about another window", argument);
    }
    // The display answers the window number minus five; only positive 32-bit values are PIDs.
    std::optional<std::int64_t> owner;
    if (display.asked) {
        const std::int64_t pid = static_cast<std::int64_t>(*display.asked) - 5;
        if (pid > 0 && pid <= INT32_MAX) {
            owner = pid;
        }
    }
    const std::string expected =
        owner ? "{\"ownerPid\":" + std::to_string(*owner) + "}\n" : std::string("{\"ownerPid\":null}\n");
    if (out.str() != expected || status != (owner ? 0 : 1)) {
        fuzz::fail("unexpected answer", out.str());
    }
    return 0;
}
