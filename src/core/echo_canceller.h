#pragma once

// Acoustic echo cancellation for the microphone channel (--echo-cancel): what the microphone heard of
// the speakers is removed, given what the speakers played (the reference) frame by frame in step with
// it. The canceller is a library opened at run time (PipeWire's WebRTC one through SPA where it is
// installed, speexdsp's otherwise), so the binary keeps no dependency on either.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/error.h"
#include "util/expected.h"

namespace tavrin {

// Made and opened on the main thread. process() runs on the I/O thread: it allocates nothing, waits
// on nothing and takes any number of frames per call, up to the `maxFrames` it was opened with.
class EchoCanceller {
  public:
    virtual ~EchoCanceller() = default;
    // Which canceller runs ("webrtc" or "speexdsp"): the start's info line and the metadata name it.
    virtual std::string_view name() const = 0;
    // The frames process() holds back, always the same: the microphone comes out this much later
    // than it went in.
    virtual std::size_t latencyFrames() const = 0;
    // The microphone in place, its echo removed; `reference` is mono and has as many frames.
    virtual void process(std::span<const float> reference, std::span<float> microphone) noexcept = 0;
    // Forgets the echo path (another output device plays now), so that its delay is found again.
    // Safe from any thread; process() applies it at its next call.
    virtual void reset() noexcept = 0;
};

// The cancellers there are, in the order they are tried.
enum class EchoCancellerKind {
    webrtc,    // PipeWire's SPA plugin aec/libspa-aec-webrtc.so (package libspa-0.2-modules)
    speexdsp,  // libspeexdsp.so.1 (package libspeexdsp1)
};

// The canceller for a mono microphone and reference at `rate`: the WebRTC one where it is installed,
// speexdsp's otherwise; a noLibrary error that names the packages where neither is.
// TAVRIN_ECHO_CANCELLER=webrtc or speexdsp takes that one alone (another value is an error).
Expected<std::unique_ptr<EchoCanceller>, Error> openEchoCanceller(std::uint32_t rate, std::size_t maxFrames);

// That canceller alone: its own error when it cannot be opened.
Expected<std::unique_ptr<EchoCanceller>, Error> openEchoCanceller(EchoCancellerKind kind, std::uint32_t rate,
                                                                  std::size_t maxFrames);

}  // namespace tavrin
