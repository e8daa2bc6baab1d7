#pragma once

// A backend's capture as the engine holds it, with what the backend does when the engine closes
// it. A backend keeps its open captures in view (it does not replace the connection they record
// through while one is open) and lets go of each in `close`, in the order it needs. Every other
// call is the capture's own.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/audio_backend.h"

namespace tavrin {

class TrackedCapture final : public BackendCapture {
  public:
    // Takes the capture when the engine closes it; the capture is closed when it lets it go.
    using Close = std::function<void(std::unique_ptr<BackendCapture>)>;

    TrackedCapture(std::unique_ptr<BackendCapture> capture, Close close)
        : capture_(std::move(capture)), close_(std::move(close)) {}
    ~TrackedCapture() override { close_(std::move(capture_)); }
    TrackedCapture(const TrackedCapture&) = delete;
    TrackedCapture& operator=(const TrackedCapture&) = delete;

    void setBufferFrames(std::uint32_t frames) override { capture_->setBufferFrames(frames); }
    std::uint32_t bufferFrames() const override { return capture_->bufferFrames(); }
    void setHostRate(std::uint32_t rate) override { capture_->setHostRate(rate); }
    std::optional<MicrophoneInfo> microphone() const override { return capture_->microphone(); }
    bool isAlive() const override { return capture_->isAlive(); }
    void start(CaptureCallback callback, void* context) override { capture_->start(callback, context); }
    void stop() override { capture_->stop(); }

  private:
    std::unique_ptr<BackendCapture> capture_;
    Close close_;
};

}  // namespace tavrin
