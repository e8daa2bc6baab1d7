/*
 * Chooses an echo processor, opens it and wraps it in a BlockEchoCanceller. The overload without a
 * kind settles the choice, from the environment variable or by trying one after the other, and
 * leaves the opening to the overload with a kind. Failures come back as errors, never as a null
 * canceller.
 */
#include "core/echo_canceller.h"

#include <cstdlib>
#include <string>

#include "core/block_echo_canceller.h"
#include "core/speex_echo_processor.h"
#include "core/webrtc_echo_processor.h"
#include "output/tavrin_logger.h"

namespace tavrin {

namespace {

constexpr const char* kEchoCancellerVariable = "TAVRIN_ECHO_CANCELLER";

}  // namespace

Expected<std::unique_ptr<EchoCanceller>, Error> openEchoCanceller(EchoCancellerKind kind, std::uint32_t rate,
                                                                  std::size_t /*maxFrames*/) {
    auto processor =
        kind == EchoCancellerKind::webrtc ? WebRtcEchoProcessor::open(rate) : SpeexEchoProcessor::open(rate);
    if (!processor) {
        return unexpected(std::move(processor).error());
    }
    return std::unique_ptr<EchoCanceller>(
        std::make_unique<BlockEchoCanceller>(std::move(processor).value(), rate));
}

Expected<std::unique_ptr<EchoCanceller>, Error> openEchoCanceller(std::uint32_t rate, std::size_t maxFrames) {
    // A variable set to the empty string counts as unset. A forced canceller that fails to open
    // returns its own error, with no fall back to the other.
    if (const char* forced = std::getenv(kEchoCancellerVariable); forced != nullptr && forced[0] != '\0') {
        const std::string name = forced;
        if (name == "webrtc") {
            return openEchoCanceller(EchoCancellerKind::webrtc, rate, maxFrames);
        }
        if (name == "speexdsp") {
            return openEchoCanceller(EchoCancellerKind::speexdsp, rate, maxFrames);
        }
        return unexpected(Error{Error::Code::failed, std::string(kEchoCancellerVariable) + " is \"" + name +
                                                         "\": it takes webrtc or speexdsp"});
    }
    // Kept beyond the test because its error is still needed if speexdsp opens or fails too.
    auto webrtc = openEchoCanceller(EchoCancellerKind::webrtc, rate, maxFrames);
    if (webrtc) {
        return webrtc;
    }
    auto speexdsp = openEchoCanceller(EchoCancellerKind::speexdsp, rate, maxFrames);
    if (speexdsp) {
        // Installed but not working is worth a line; not installed is the usual case for speexdsp.
        if (webrtc.error().code != Error::Code::noLibrary) {
            logger()->debug("WebRTC echo canceller passed over", {{"reason", webrtc.error().message}});
        }
        return speexdsp;
    }
    // noLibrary is reported only when both libraries are absent, so the advice to install a
    // package is not given when one is there but failed.
    if (webrtc.error().code == Error::Code::noLibrary && speexdsp.error().code == Error::Code::noLibrary) {
        return unexpected(
            Error{Error::Code::noLibrary,
                  "No echo canceller is installed (install the Debian package libspa-0.2-modules, "
                  "or libspeexdsp1): " +
                      webrtc.error().message + "; " + speexdsp.error().message});
    }
    // At least one error here is not noLibrary, and its code wins, WebRTC's first: noLibrary from
    // WebRTC with failed from speexdsp gives failed. The message carries both reasons.
    return unexpected(
        Error{webrtc.error().code != Error::Code::noLibrary ? webrtc.error().code : speexdsp.error().code,
              webrtc.error().message + "; " + speexdsp.error().message});
}

}  // namespace tavrin
