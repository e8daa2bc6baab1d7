#pragma once

// A backend's capture whose audio reaches the callback through a CaptureDelivery: the buffer, the
// host rate, the start and the stop are the delivery's. A capture derives from it, feeds the
// delivery from its own thread and says when it is alive.

#include <cstdint>

#include "core/audio_backend.h"
#include "core/capture_delivery.h"

namespace tavrin {

class DeliveredCapture : public BackendCapture {
  public:
    void setBufferFrames(std::uint32_t frames) override { delivery_.setBufferFrames(frames); }
    std::uint32_t bufferFrames() const override { return delivery_.bufferFrames(); }
    void setHostRate(std::uint32_t rate) override { delivery_.setHostRate(rate); }
    void start(CaptureCallback callback, void* context) override { delivery_.start(callback, context); }
    void stop() override { delivery_.stop(); }

  protected:
    // Stops its I/O thread last, once the derived capture has stopped feeding it.
    CaptureDelivery delivery_;
};

}  // namespace tavrin
