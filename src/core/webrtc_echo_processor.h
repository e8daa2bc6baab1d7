#pragma once

// PipeWire's WebRTC echo canceller, its SPA plugin aec/libspa-aec-webrtc.so (package
// libspa-0.2-modules): WebRTC's audio processing 0.3 on Debian 12, 1.x (AEC3) on trixie. Only its
// echo canceller runs; the plugin's noise suppression, voice detection, gain control and high-pass
// filter are off.
//
// WebRTC holds the microphone back by some milliseconds of its own (0.3: 8 ms at 48 kHz), which
// differs between versions: it is measured when the canceller opens, on noise with nothing played,
// and added to the latency.
//
// The plugin has no reset: a second instance stands by, made fresh, and forget() changes over to
// it at the next block; a thread of its own makes the instance left behind fresh again, so that the
// I/O thread allocates nothing and waits for nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/block_echo_canceller.h"
#include "core/spa_aec_plugin.h"
#include "util/error.h"
#include "util/expected.h"

namespace tavrin {

// Where the plugin is looked for: the folders of SPA_PLUGIN_DIR (separated by ':') when it is set,
// as PipeWire itself does, else the SPA folders of this architecture's library folders.
std::vector<std::string> spaPluginFolders();

class WebRtcEchoProcessor final : public EchoBlockProcessor {
  public:
    // Finds and opens the plugin (on first use, for the rest of the run) and makes its canceller for
    // one channel at `rate`: noLibrary (naming libspa-0.2-modules) when the plugin is not there.
    static Expected<std::unique_ptr<EchoBlockProcessor>, Error> open(std::uint32_t rate);
    ~WebRtcEchoProcessor() override;

    std::string_view name() const override { return "webrtc"; }
    std::size_t blockFrames() const override { return block_; }
    std::size_t delayFrames() const override { return delay_; }
    // WebRTC 0.3 finds an echo up to about 60 ms late and leaves a later one; 1.x (AEC3) finds
    // one of 300 ms by itself.
    double reachSeconds() const override { return reach_; }
    void processBlock(std::span<const float> reference, std::span<float> microphone) noexcept override;
    void forget() noexcept override { forgetting_ = true; }

    // One handle of the plugin with its canceller, made in memory of the size its factory asks.
    struct Instance;
    WebRtcEchoProcessor(const spa_handle_factory& factory, std::uint32_t rate, std::size_t block,
                        std::size_t delay, double reach, std::unique_ptr<Instance> first,
                        std::unique_ptr<Instance> second);
    WebRtcEchoProcessor(const WebRtcEchoProcessor&) = delete;
    WebRtcEchoProcessor& operator=(const WebRtcEchoProcessor&) = delete;

  private:
    void refresh();

    const spa_handle_factory& factory_;
    std::uint32_t rate_;
    std::size_t block_;
    std::size_t delay_;
    double reach_;
    std::unique_ptr<Instance> instances_[2];
    std::vector<float> out_;
    // The I/O thread's: which instance runs, and a forget() not yet carried out.
    std::size_t active_ = 0;
    bool forgetting_ = false;
    // The other instance is fresh and may take over; the refresh thread makes it so again after.
    std::atomic<bool> spareReady_{true};
    std::atomic<bool> stopping_{false};
    std::binary_semaphore refreshAsked_{0};
    std::thread refresher_;
};

}  // namespace tavrin
