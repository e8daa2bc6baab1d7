#pragma once

// Owning handles for the libpulse objects the backend holds, and a scoped lock on the threaded
// main loop. Only files under src/platform/pulseaudio include this.

#include <memory>

#include "platform/pulseaudio/pulse_library.h"

namespace tavrin::pulseaudio {

struct MainloopDeleter {
    void operator()(pa_threaded_mainloop* loop) const {
        libpulse().pa_threaded_mainloop_stop(loop);
        libpulse().pa_threaded_mainloop_free(loop);
    }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        libpulse().pa_context_set_state_callback(context, nullptr, nullptr);
        libpulse().pa_context_set_subscribe_callback(context, nullptr, nullptr);
        libpulse().pa_context_disconnect(context);
        libpulse().pa_context_unref(context);
    }
};
struct StreamDeleter {
    void operator()(pa_stream* stream) const {
        libpulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
        libpulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
        libpulse().pa_stream_disconnect(stream);
        libpulse().pa_stream_unref(stream);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const { libpulse().pa_operation_unref(operation); }
};
struct ProplistDeleter {
    void operator()(pa_proplist* list) const { libpulse().pa_proplist_free(list); }
};

using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistDeleter>;

// Holds the main loop's lock for a scope. The lock is recursive, so a callback that already runs
// on the loop may take it again.
class MainloopLock {
  public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        libpulse().pa_threaded_mainloop_lock(loop_);
    }
    ~MainloopLock() { libpulse().pa_threaded_mainloop_unlock(loop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

}  // namespace tavrin::pulseaudio
