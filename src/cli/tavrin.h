#pragma once

// The front end: the capture settings record, the entry point that parses the command line and
// dispatches to exactly one command, and the errors that end a command.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/argument_parser.h"
#include "core/audio_hardware.h"
#include "core/tavrin_error.h"
#include "util/expected.h"

namespace tavrin {

// The front end's own error: the capture command has already logged its reason.
enum class ExitCode { failure };

// What ends a capture run unsuccessfully.
using RunError = std::variant<ExitCode, TavrinError>;

// The plain description printed after "Error: ".
std::string describe(const RunError& error);

class Commands;

// Where a capture run sends its audio, and what stands in for its pauses (tests run captures in
// the test process, on a simulated audio system, writing to a pipe).
struct RunOptions {
    int outputFd = 1;
    // Pauses while the device comes alive; empty sleeps for real.
    std::function<void(double seconds)> sleep;
};

struct Tavrin {
    std::vector<std::int32_t> includeProcesses;
    std::vector<std::int32_t> excludeProcesses;
    bool mute = false;
    bool stereo = false;
    std::optional<double> sampleRate;
    double chunkDuration = 0.2;

    // Parses the arguments (without the program path), runs one command and returns the process
    // exit status. Help and the JSON answers go to `out`; "Error: " lines go to `err`.
    static int main(const std::vector<std::string>& arguments, Commands& commands, std::ostream& out,
                    std::ostream& err);

    // The capture command: sets up the tap on `hardware`, streams audio to `options.outputFd` until
    // SIGINT or SIGTERM, then shuts down in order and returns. A device that stops being alive
    // (the audio server went away) ends the capture the same way, but as a failure. Failures are
    // logged where they happen; the ones detected here end with ExitCode::failure, the recorder's
    // with its own error.
    Expected<void, RunError> run(hal::AudioHardware& hardware, const RunOptions& options = {}) const;

    // What the SIGINT and SIGTERM handlers do: records the stop request (the first signal wins) and
    // wakes the capture loop. Async-signal-safe.
    static void requestStop(int signalNumber);

    // The parser with the program's texts and its twelve options declared.
    static SimpleArgumentParser makeParser();

    friend bool operator==(const Tavrin&, const Tavrin&) = default;
};

// The commands the entry point dispatches to. Each one-shot command returns its exit status.
class Commands {
  public:
    virtual ~Commands() = default;

    virtual int listProcesses() = 0;
    virtual int watchProcesses(std::int64_t intervalMs) = 0;
    virtual int requestScreenAccess() = 0;
    virtual int checkScreenAccess() = 0;
    virtual int windowOwner(const std::string& windowArgument) = 0;
    virtual Expected<void, RunError> capture(const Tavrin& settings) = 0;
};

}  // namespace tavrin
