#pragma once

// Every time limit of the PipeWire backend, in one place.

#include <chrono>

namespace tavrin::pipewire {

struct BackendTimeouts {
    // How long a call waits for an audio server that does not answer: connecting, the first full
    // look at the registry, a new capture node getting its ID.
    std::chrono::milliseconds server{2000};
    // After a failed attempt to connect, how long calls fail at once before the next attempt: a
    // burst of questions does not wait once each, and a watch or a capture that waits finds a
    // restarted server again within a quarter of a second.
    std::chrono::milliseconds reconnect{250};
    // How long creating a capture node waits for its format to settle (a few milliseconds once it
    // has laid out its ports); past it the device answers as not alive yet and the
    // engine's own readiness checks take over.
    std::chrono::milliseconds nodeReady{500};
    // How long a detach, and the graph's teardown, wait for the server to confirm that our links
    // and stream targets are gone before the caller goes on.
    std::chrono::milliseconds release{1000};
    // How often the graph looks again at what it waits for: a stream pointed at a capture node
    // that has not moved yet (it is pointed again, at most `maxNudges` times), and a link the
    // server refused (it is made again).
    std::chrono::milliseconds recheck{250};
    int maxNudges = 16;  // with `recheck`, about 4 s before an unmoved stream is captured unmuted

    // The stream target guard, a child that clears our stream targets after we died: how long it
    // waits to connect, for each round trip, and in all before it gives up (it must never linger).
    std::chrono::milliseconds guardConnect{3000};
    std::chrono::milliseconds guardRoundTrip{2000};
    std::chrono::seconds guardLifetime{10};
    // How long a clean exit waits for a guard that has nothing to clear to end, so it leaves no zombie.
    std::chrono::milliseconds guardExit{100};
};

inline constexpr BackendTimeouts kTimeouts{};

}  // namespace tavrin::pipewire
