// The command line as any host may write it: words separated by NUL bytes go through the parser,
// the typed queries and the dispatch, with commands that only record what they were asked.

#include <sstream>

#include "cli/tavrin_main.h"
#include "fuzz_support.h"

namespace {

using namespace tavrin;

// Each command reports success without doing any work, so a non-zero status must come from
// tavrin::main itself.
class RecordingCommands : public Commands {
  public:
    int listProcesses() override { return 0; }
    int listMicrophones() override { return 0; }
    int watchProcesses(std::int64_t) override { return 0; }
    int requestScreenAccess() override { return 0; }
    int checkScreenAccess() override { return 0; }
    int windowOwner(const std::string&) override { return 0; }
    Expected<void, RunError> capture(const Tavrin& received) override {
        settings = received;
        return {};
    }

    // Stays empty unless dispatch reaches capture, so the selection checks at the end skip runs
    // that were refused earlier.
    std::optional<Tavrin> settings;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLogging();
    std::vector<std::string> arguments;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // At most 64 words are taken and the rest of the input is dropped. Bytes "a\0\0b" give "a", ""
    // and "b", while a NUL at the very end adds no empty word.
    while (!rest.empty() && arguments.size() < 64) {
        const auto end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }

    RecordingCommands commands;
    std::ostringstream out;
    std::ostringstream err;
    const int status = tavrin::main(arguments, commands, out, err);

    if (status != 0 && status != 1) {
        fuzz::fail("exit status other than 0 or 1");
    }
    const std::string errors = err.str();
    // The first line feed must be the last character. The prefix test has to come first: on empty
    // text, npos would equal size() - 1 and pass.
    if (status == 1 && (!errors.starts_with("Error: ") || errors.find('\n') != errors.size() - 1)) {
        fuzz::fail("a failure without exactly one Error line", errors);
    }
    if (status == 0 && !errors.empty()) {
        fuzz::fail("an Error line with status 0", errors);
    }
    if (commands.settings && !commands.settings->includeProcesses.empty() &&
        !commands.settings->excludeProcesses.empty()) {
        fuzz::fail("both process lists reached the capture");
    }
    // Combining excludeHost with excludeProcesses is accepted here; only a non-empty include list,
    // by process or by app, conflicts with it.
    if (commands.settings && commands.settings->excludeHost &&
        (!commands.settings->includeProcesses.empty() || !commands.settings->includeApps.empty())) {
        fuzz::fail("the host left out of a selection of included processes reached the capture");
    }
    return 0;
}
