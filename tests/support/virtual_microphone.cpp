/*
 * Drives a PipeWire session through its command-line tools, each run as a child process. pw-cli
 * creates and destroys the virtual source, pw-play and pw-link feed it, and pw-metadata selects it
 * as the default. Exit statuses mostly go unread; success is judged by polling the graph or the
 * metadata until the expected state shows or time runs out. Nodes are found by name, so the unique
 * name_ ties the steps together, while id_ is valid only between add() and remove(). feed() must
 * come before startFeed(), which links waiting players oldest first.
 */
#include "support/virtual_microphone.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace tavrin::testing {

namespace {

using nlohmann::json;

// The ID of the node with this node.name, or -1.
long nodeNamed(const std::string& name) {
    const RunResult dumped = runProgram("/usr/bin/pw-dump", {}, std::chrono::seconds(5));
    const json graph = json::parse(dumped.out, nullptr, false);
    // With exceptions off, output that doesn't parse gives a discarded value, which is no array,
    // so a failed dump reads as "not found" and a polling caller tries again.
    if (!graph.is_array()) {
        return -1;
    }
    for (const json& object : graph) {
        const json props = object.value("info", json::object()).value("props", json::object());
        if (props.is_object() && props.value("node.name", "") == name) {
            return object.value("id", -1L);
        }
    }
    return -1;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
// A slow condition can overrun the timeout, as the clock is read only between tests.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

VirtualMicrophone::VirtualMicrophone(std::string name, std::string description)
    : description_(std::move(description)) {
    // A node of an earlier test that the server has not removed yet never stands in for this one.
    static int made = 0;
    // For name "mic" in process 4321 the first object gets "mic-4321-1". The PID separates test
    // processes sharing a session, the counter the objects within one.
    name_ = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    add();
}

void VirtualMicrophone::add() {
    // object.linger keeps the node alive after pw-cli exits, which is why remove() must destroy it
    // explicitly.
    runProgram(
        "/usr/bin/pw-cli",
        {"create-node", "adapter",
         "{ factory.name=support.null-audio-sink node.name=\"" + name_ + "\" node.description=\"" +
             description_ + "\" media.class=Audio/Source/Virtual object.linger=true audio.position=[MONO] }"},
        std::chrono::seconds(5));
    // Each poll stores its result in id_, so after a timeout it is -1 and ok() is false.
    waitFor([&] { return (id_ = nodeNamed(name_)) >= 0; }, std::chrono::seconds(3));
}

VirtualMicrophone::~VirtualMicrophone() {
    remove();
}

void VirtualMicrophone::remove() {
    // Makes a second call harmless, such as the destructor's after a test has already unplugged
    // the microphone.
    if (id_ >= 0) {
        runProgram("/usr/bin/pw-cli", {"destroy", std::to_string(id_)}, std::chrono::seconds(5));
        id_ = -1;
    }
}

std::unique_ptr<Subprocess> VirtualMicrophone::feed(const std::string& path) {
    // The session manager links no player to a source, and one linked nowhere waits.
    const std::string feedName = name_ + "-feed-" + std::to_string(++feeds_);
    auto player = std::make_unique<Subprocess>(
        "/usr/bin/pw-play",
        std::vector<std::string>{"-P", "{ node.autoconnect=false node.name=\"" + feedName + "\" }", path});
    waitFor([&] { return nodeNamed(feedName) >= 0; }, std::chrono::seconds(3));
    waitingFeeds_.push_back(feedName);
    return player;
}

bool VirtualMicrophone::startFeed() {
    if (waitingFeeds_.empty()) {
        ADD_FAILURE() << "no player waits to feed the microphone";
        return false;
    }
    const std::string feedName = waitingFeeds_.front();
    std::string error;
    const bool linked = waitFor(
        [&] {
            // Retried because pw-link fails until the ports at both ends exist, which can be later
            // than their nodes.
            const RunResult link =
                runProgram("/usr/bin/pw-link", {feedName + ":output_MONO", name_ + ":input_MONO"},
                           std::chrono::seconds(5));
            error = link.err;
            return link.status.exited && link.status.code == 0;
        },
        std::chrono::seconds(5));
    if (!linked) {
        ADD_FAILURE() << "pw-link: " << error << runProgram("/usr/bin/pw-link", {"-io"}).out;
    } else {
        // Dropped only once linked, so after a failure the next call tries the same player again.
        waitingFeeds_.pop_front();
    }
    return linked;
}

bool VirtualMicrophone::makeDefault(std::chrono::milliseconds timeout) const {
    runProgram("/usr/bin/pw-metadata",
               {"0", "default.configured.audio.source", "{ \"name\": \"" + name_ + "\" }", "Spa:String:JSON"},
               std::chrono::seconds(5));
    // The configured key written above is only a request; defaultInputName() reads the key that
    // holds the default in effect.
    return waitFor([&] { return defaultInputName() == name_; }, timeout);
}

std::string defaultInputName() {
    // Lines such as: update: id:0 key:'default.audio.source' value:'{"name":"mic"}' type:'Spa:String:JSON'
    const RunResult listed =
        runProgram("/usr/bin/pw-metadata", {"0", "default.audio.source"}, std::chrono::seconds(5));
    const std::size_t value = listed.out.find("value:'");
    if (value == std::string::npos) {
        return "";
    }
    const std::size_t end = listed.out.find("' type:", value);
    // The 7 skips "value:'". In the sample line the length comes to 14, exactly {"name":"mic"}.
    // Without a closing "' type:" the substring runs to the end of the output, fails to parse and
    // gives an empty name.
    const json parsed = json::parse(listed.out.substr(value + 7, end - value - 7), nullptr, false);
    return parsed.is_object() ? parsed.value("name", "") : "";
}

}  // namespace tavrin::testing
