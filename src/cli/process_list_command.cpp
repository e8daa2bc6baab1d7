/*
 * Turns each enumeration from the source into one line of JSON and writes it, once or in a polling
 * loop. Both ways go through encoded(), which answers a standard exception with the text of an
 * empty list.
 */
#include "cli/process_list_command.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "output/tavrin_logger.h"
#include "util/write_line.h"

namespace tavrin {

std::string encodeProcessList(const AudioProcessList& list) {
    return list.toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
}

ProcessListCommand::ProcessListCommand(ListSource source, int outputFd, Sleeper sleeper)
    : source_(std::move(source)), outputFd_(outputFd), sleeper_(std::move(sleeper)) {}

std::string ProcessListCommand::encoded() const {
    try {
        // The source runs inside the try as well, so an enumeration that throws also ends in the
        // fallback text.
        return encodeProcessList(AudioProcessList{source_()});
    } catch (const std::exception&) {
        logger()->error("Failed to encode the audio process list");
        return kFallbackText;
    }
}

int ProcessListCommand::runOnce() const {
    return writeLine(encoded()) ? 0 : 1;
}

int ProcessListCommand::watch(std::int64_t intervalMs) const {
    const double interval = pollInterval(intervalMs);
    std::optional<std::string> last;
    while (true) {
        std::string text = encoded();
        // Nothing is stored before the first pass, so even an empty list is written once. The
        // fallback text is compared like any other.
        if (!last || text != *last) {
            if (!writeLine(text)) {
                return 1;
            }
            last = std::move(text);
        }
        if (!sleeper_(interval)) {
            return 0;
        }
    }
}

double ProcessListCommand::pollInterval(std::int64_t intervalMs) {
    // For example, 250 gives 0.25, while 50, zero and negative values give 0.1.
    return std::max(static_cast<double>(intervalMs) / 1000.0, 0.1);
}

bool ProcessListCommand::sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return true;
}

bool ProcessListCommand::writeLine(const std::string& text) const {
    // The qualifier is needed: a plain writeLine would find this member and not the free function.
    if (const int error = tavrin::writeLine(outputFd_, text); error != 0) {
        logger()->error("Failed to write the audio process list", {{"errno", std::to_string(error)}});
        return false;
    }
    return true;
}

}  // namespace tavrin
