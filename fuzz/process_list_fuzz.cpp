// The process list with names and identifiers from other programs: records taken two by two are a
// source's name and bundle identifier, written by the list command as the host reads it. The
// line must be exactly one line of valid JSON that reads back as the same list (valid UTF-8 is
// kept as it was). The input is also read as a list in JSON, which must encode again the same way.

#include "cli/process_list_command.h"
#include "fuzz_support.h"

namespace {

using namespace tavrin;

std::string writtenLine(const AudioProcessList& list) {
    static fuzz::MemoryFile output("tavrin-fuzz-process-list");
    const ProcessListCommand command([&list] { return list.sources; }, output.fd());
    if (command.runOnce() != 0) {
        fuzz::fail("the list was not written");
    }
    return output.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLogging();
    const auto parts = fuzz::records(data, size);
    AudioProcessList list;
    bool allValid = true;
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        AudioProcessInfo source;
        source.name = parts[i];
        source.bundleId = i + 1 < parts.size() ? parts[i + 1] : "";
        source.pids = {static_cast<std::int32_t>(i) - 1, static_cast<std::int32_t>(parts[i].size()),
                       INT32_MAX};
        source.isPlaying = (i / 2) % 2 == 0;
        allValid = allValid && fuzz::isValidUtf8(source.name) && fuzz::isValidUtf8(source.bundleId);
        list.sources.push_back(std::move(source));
    }

    const Json line = fuzz::parseOneJsonLine(writtenLine(list));
    const auto readBack = AudioProcessList::fromJson(line);
    if (!readBack || readBack->sources.size() != list.sources.size()) {
        fuzz::fail("the line does not read back as a list");
    }
    if (allValid && *readBack != list) {
        fuzz::fail("the list changed on the way");
    }

    const Json json = Json::parse(data, data + size, nullptr, false);
    if (!json.is_discarded()) {
        if (const auto parsed = AudioProcessList::fromJson(json)) {
            const auto again = AudioProcessList::fromJson(fuzz::parseOneJsonLine(writtenLine(*parsed)));
            if (again != parsed) {
                fuzz::fail("a list read from JSON does not survive being written");
            }
        }
    }
    return 0;
}
