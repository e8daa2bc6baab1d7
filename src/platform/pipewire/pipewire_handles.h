#pragma once

// Owning handles for the PipeWire objects the backend holds, and a scoped lock on a thread loop.
// Only files under src/platform/pipewire include this.

#include <pipewire/pipewire.h>

#include <memory>

#include "platform/pipewire/pipewire_library.h"

namespace tavrin::pipewire {

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* loop) const { libpipewire().pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { libpipewire().pw_context_destroy(context); }
};
struct CoreDeleter {
    void operator()(pw_core* core) const { libpipewire().pw_core_disconnect(core); }
};
struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { libpipewire().pw_proxy_destroy(proxy); }
};
struct StreamDeleter {
    void operator()(pw_stream* stream) const { libpipewire().pw_stream_destroy(stream); }
};
struct PropertiesDeleter {
    void operator()(pw_properties* properties) const { libpipewire().pw_properties_free(properties); }
};

using ThreadLoopPtr = std::unique_ptr<pw_thread_loop, ThreadLoopDeleter>;
using ContextPtr = std::unique_ptr<pw_context, ContextDeleter>;
using CorePtr = std::unique_ptr<pw_core, CoreDeleter>;
using ProxyPtr = std::unique_ptr<pw_proxy, ProxyDeleter>;
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;
using PropertiesPtr = std::unique_ptr<pw_properties, PropertiesDeleter>;

// Holds a thread loop's lock for a scope. The lock is recursive, so a callback that already runs
// on the loop may take it again.
class LoopLock {
  public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { libpipewire().pw_thread_loop_lock(loop_); }
    ~LoopLock() { libpipewire().pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pw_thread_loop* loop_;
};

// A spa_hook that removes itself from its emitter when it goes.
class ListenerHook {
  public:
    ListenerHook() { spa_zero(hook_); }
    ~ListenerHook() { remove(); }
    ListenerHook(const ListenerHook&) = delete;
    ListenerHook& operator=(const ListenerHook&) = delete;

    spa_hook* get() { return &hook_; }
    void remove() {
        if (hook_.link.next != nullptr) {
            spa_hook_remove(&hook_);
            spa_zero(hook_);
        }
    }

  private:
    spa_hook hook_;
};

}  // namespace tavrin::pipewire
