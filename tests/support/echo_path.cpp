/*
 * Sets up an echoing room as a separate PipeWire process. The constructor writes the impulse
 * response, then a configuration that names it, then starts pipewire on that configuration and
 * retries pw-link until the room's output feeds the microphone or the time is up. Failure is not
 * thrown: it shows in linked_ and error_.
 */
#include "support/echo_path.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/echo_scene.h"
#include "support/known_signal.h"

namespace tavrin::testing {

namespace {

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

EchoPath::EchoPath(const std::string& folder, const std::string& microphone,
                   std::chrono::milliseconds delay) {
    // With the process ID, the counter keeps files and node names apart, both between test
    // processes and between rooms in one process.
    static int made = 0;
    const std::string name = "tavrin-test-room-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    const std::string response = folder + "/" + name + ".wav";
    writeWav(response, roomResponse(static_cast<double>(delay.count()) / 1000.0), 1);
    const std::string config = folder + "/" + name + ".conf";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before pipewire reads it. In it, stream.capture.sink records a sink's
    // monitor instead of a source, and node.autoconnect = false keeps the room's output from being
    // linked to the speakers.
    std::ofstream(config)
        << "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert\n"
           "                     support.* = support/libspa-support }\n"
           "context.modules = [\n"
           "  { name = libpipewire-module-rt flags = [ ifexists nofail ] }\n"
           "  { name = libpipewire-module-protocol-native }\n"
           "  { name = libpipewire-module-client-node }\n"
           "  { name = libpipewire-module-adapter }\n"
           "  { name = libpipewire-module-filter-chain\n"
           "    args = {\n"
           "      node.description = "
        << quoted(name)
        << "\n"
           "      filter.graph = { nodes = [ { type = builtin name = room label = convolver\n"
           "                                   config = { filename = "
        << quoted(response)
        << " } } ] }\n"
           "      audio.channels = 1\n"
           "      audio.position = [ MONO ]\n"
           "      capture.props = { node.name = "
        << quoted(name + "-in")
        << " stream.capture.sink = true node.passive = true }\n"
           "      playback.props = { node.name = "
        << quoted(name + "-out")
        << " node.autoconnect = false }\n"
           "    }\n"
           "  }\n"
           "]\n";
    process_ = std::make_unique<Subprocess>("/usr/bin/pipewire", std::vector<std::string>{"-c", config});
    // The room's output waits, linked nowhere, until it is linked into the microphone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Linking fails until the new process has registered its ports, hence the retries. The
    // deadline is checked between attempts, so a last pw-link may still run past it for its own
    // five seconds.
    while (!linked_ && std::chrono::steady_clock::now() < deadline) {
        const RunResult link =
            runProgram("/usr/bin/pw-link", {name + "-out:output_MONO", microphone + ":input_MONO"},
                       std::chrono::seconds(5));
        linked_ = link.status.exited && link.status.code == 0;
        // Overwritten on each attempt, so the text is that of the last one.
        error_ = link.err + process_->err();
        if (!linked_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

EchoPath::~EchoPath() = default;

}  // namespace tavrin::testing
