#include "core/speex_echo_processor.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tavrin {

namespace {

// 20 ms blocks: the filter is cut into as many parts as blocks fit in its length, and its cost
// grows with their number.
constexpr std::uint32_t kSpeexBlocksPerSecond = 50;
// The filter's length, the longest echo path it can follow: up to 300 ms from the speakers' output
// to the microphone, and the room's reverberation after it.
constexpr double kSpeexTailSeconds = 0.4;

spx_int16_t toSpeexSample(float sample) {
    const float scaled = std::nearbyint(sample * 32768.0F);
    return static_cast<spx_int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

}  // namespace

Expected<std::unique_ptr<EchoBlockProcessor>, Error> SpeexEchoProcessor::open(std::uint32_t rate) {
    if (auto loaded = RuntimeTable<Libspeexdsp>::load(kLibspeexdsp); !loaded) {
        return unexpected(std::move(loaded).error());
    }
    const Libspeexdsp& speex = RuntimeTable<Libspeexdsp>::get();
    const int block = static_cast<int>(std::max<std::uint32_t>(rate / kSpeexBlocksPerSecond, 1));
    const int tail = static_cast<int>(std::lround(kSpeexTailSeconds * rate));
    SpeexEchoState* echo = speex.speex_echo_state_init(block, tail);
    if (echo == nullptr) {
        return unexpected(Error{Error::Code::failed, "speexdsp's echo canceller could not be made at " +
                                                         std::to_string(rate) + " Hz"});
    }
    int sampleRate = static_cast<int>(rate);
    speex.speex_echo_ctl(echo, kSpeexEchoSetSamplingRate, &sampleRate);
    return std::unique_ptr<EchoBlockProcessor>(
        std::make_unique<SpeexEchoProcessor>(static_cast<std::size_t>(block), echo));
}

SpeexEchoProcessor::SpeexEchoProcessor(std::size_t block, SpeexEchoState* echo)
    : library_(RuntimeTable<Libspeexdsp>::get()),
      block_(block),
      echo_(echo),
      reference_(block),
      microphone_(block),
      out_(block) {}

double SpeexEchoProcessor::reachSeconds() const {
    return kSpeexTailSeconds;
}

SpeexEchoProcessor::~SpeexEchoProcessor() {
    library_.speex_echo_state_destroy(echo_);
}

void SpeexEchoProcessor::processBlock(std::span<const float> reference,
                                      std::span<float> microphone) noexcept {
    std::transform(reference.begin(), reference.begin() + block_, reference_.begin(), toSpeexSample);
    std::transform(microphone.begin(), microphone.begin() + block_, microphone_.begin(), toSpeexSample);
    library_.speex_echo_cancellation(echo_, microphone_.data(), reference_.data(), out_.data());
    std::transform(out_.begin(), out_.end(), microphone.begin(),
                   [](spx_int16_t sample) { return static_cast<float>(sample) / 32768.0F; });
}

void SpeexEchoProcessor::forget() noexcept {
    library_.speex_echo_state_reset(echo_);
}

}  // namespace tavrin
