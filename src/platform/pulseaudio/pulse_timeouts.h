#pragma once

// Every time limit of the PulseAudio backend, in one place.

#include <chrono>

namespace tavrin::pulseaudio {

struct PulseTimeouts {
    // How long a call waits for a server that does not answer: connecting and the first look at
    // its clients, sinks and sink inputs.
    std::chrono::milliseconds server{2000};
    // After a failed attempt to connect, how long calls fail at once before the next attempt.
    std::chrono::milliseconds reconnect{250};
    // How long opening a capture waits for its mute sink to appear, and closing one for the server
    // to confirm that the muted streams are back and the sink is gone.
    std::chrono::milliseconds release{1000};
    // How often the mixer runs: each run mixes what the per-stream recordings brought since.
    std::chrono::milliseconds mixInterval{10};
    // How much of a stream's recording is buffered before it joins the mix, to ride out the server
    // delivering one stream's part of a cycle a little after another's.
    std::chrono::milliseconds jitter{30};
    // More than this buffered for one stream means it runs ahead of the mix's clock: the oldest
    // audio beyond the jitter is dropped so the capture's delay stays bounded.
    std::chrono::milliseconds maxBacklog{200};
    // A stream that played when the capture began and whose audio joins the mix later than this
    // lacks its start (its sink had rendered it ahead before its recording was there): told, in
    // frames. Below it is the recording's own start-up.
    std::chrono::milliseconds lateStart{100};
    // How much of each sink's monitor is kept, and the longest start of a newcomer that its own
    // recording can have missed and is given from there: what the sink rendered of it before the
    // recording was there (10 to 30 ms on an idle machine, up to 130 ms seen under load).
    std::chrono::milliseconds sinkHistory{600};
    std::chrono::milliseconds longestMissedStart{300};
    // The silence that tells a sink's audio before a newcomer apart from the newcomer's start.
    std::chrono::milliseconds silenceBeforeStart{2};
    // How long after its sink rendered a newcomer's first block the server may tell of it (up to
    // 8 ms seen): its start is looked for from this long before.
    std::chrono::milliseconds newcomerNotice{100};
    // How often the server is asked where the microphone's device clock stands (the line its
    // rate is fitted to takes the last 300 answers).
    std::chrono::milliseconds microphoneTiming{100};

    // The mute guard, a child that gives muted streams back after we died: how long it may take in
    // all once it cleans up (it must never linger), and how long a clean end waits for a guard that
    // was told it is done to exit, so it leaves no zombie.
    std::chrono::seconds guardLifetime{10};
    std::chrono::milliseconds guardExit{100};
};

inline constexpr PulseTimeouts kTimeouts{};

}  // namespace tavrin::pulseaudio
