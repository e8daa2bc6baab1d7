/*
 * Asks the given source for the input devices, turns them into one JSON document and writes it to
 * the descriptor. A failed query or a failed write is logged and becomes exit status 1.
 */
#include "cli/microphone_list_command.h"

#include "output/message.h"
#include "output/tavrin_logger.h"
#include "util/write_line.h"

namespace tavrin {

std::string encodeMicrophoneList(const std::vector<BackendMicrophone>& microphones) {
    // Starting from an array makes an empty list come out as {"microphones":[]} instead of null.
    Json list = Json::array();
    for (const BackendMicrophone& microphone : microphones) {
        Json entry = Json::object();
        entry["id"] = microphone.id;
        entry["name"] = microphone.name;
        entry["isDefault"] = microphone.isDefault;
        list.push_back(std::move(entry));
    }
    Json document = Json::object();
    document["microphones"] = std::move(list);
    // The strict handler would throw on a name that is not valid UTF-8, and run() catches nothing.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

MicrophoneListCommand::MicrophoneListCommand(ListSource source, int outputFd)
    : source_(std::move(source)), outputFd_(outputFd) {}

int MicrophoneListCommand::run() const {
    const auto microphones = source_();
    if (!microphones) {
        logger()->error("Failed to list the microphones", {{"error", microphones.error().message}});
        return 1;
    }
    if (const int error = writeLine(outputFd_, encodeMicrophoneList(microphones.value())); error != 0) {
        logger()->error("Failed to write the microphone list", {{"errno", std::to_string(error)}});
        return 1;
    }
    return 0;
}

}  // namespace tavrin
