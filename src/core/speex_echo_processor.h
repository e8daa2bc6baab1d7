#pragma once

// speexdsp's echo canceller (an adaptive filter in the frequency domain, MDF), the fallback where
// PipeWire's WebRTC one is not installed. It takes 16-bit blocks: the floats are converted on the way.
// Its preprocessor's residual echo suppression is not used: it works only with the preprocessor's
// noise suppression on, which would change the microphone where there is no echo.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/block_echo_canceller.h"
#include "core/speexdsp_library.h"
#include "util/error.h"
#include "util/expected.h"

namespace tavrin {

class SpeexEchoProcessor final : public EchoBlockProcessor {
  public:
    // Loads libspeexdsp.so.1 on first use; noLibrary (naming libspeexdsp1) when it is not there.
    static Expected<std::unique_ptr<EchoBlockProcessor>, Error> open(std::uint32_t rate);
    ~SpeexEchoProcessor() override;

    std::string_view name() const override { return "speexdsp"; }
    std::size_t blockFrames() const override { return block_; }
    // Its filter's length.
    double reachSeconds() const override;
    void processBlock(std::span<const float> reference, std::span<float> microphone) noexcept override;
    void forget() noexcept override;

    // Owns `echo`, which open() makes.
    SpeexEchoProcessor(std::size_t block, SpeexEchoState* echo);
    SpeexEchoProcessor(const SpeexEchoProcessor&) = delete;
    SpeexEchoProcessor& operator=(const SpeexEchoProcessor&) = delete;

  private:
    const Libspeexdsp& library_;
    std::size_t block_;
    SpeexEchoState* echo_;
    std::vector<spx_int16_t> reference_;
    std::vector<spx_int16_t> microphone_;
    std::vector<spx_int16_t> out_;
};

}  // namespace tavrin
