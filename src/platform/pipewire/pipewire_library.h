#pragma once

// libpipewire, opened when the PipeWire backend is first used rather than linked, so that the same
// binary starts where only PulseAudio is installed. The backend calls the library through the table
// below, `libpipewire().pw_stream_new(...)`, once loadLibpipewire() has succeeded. SPA's helpers and
// PipeWire's method macros (pw_core_sync, pw_registry_bind, ...) are inline in the headers and call
// through the objects' own method tables: only the exported pw_* functions are here.

#include <pipewire/pipewire.h>

#include <string>

#include "util/expected.h"
#include "util/runtime_library.h"

namespace tavrin::pipewire {

// Every libpipewire function the backend calls.
#define TAVRIN_LIBPIPEWIRE_FUNCTIONS(X) \
    X(pw_context_connect)               \
    X(pw_context_destroy)               \
    X(pw_context_new)                   \
    X(pw_core_disconnect)               \
    X(pw_init)                          \
    X(pw_properties_free)               \
    X(pw_properties_new)                \
    X(pw_proxy_add_listener)            \
    X(pw_proxy_destroy)                 \
    X(pw_stream_add_listener)           \
    X(pw_stream_connect)                \
    X(pw_stream_dequeue_buffer)         \
    X(pw_stream_destroy)                \
    X(pw_stream_disconnect)             \
    X(pw_stream_get_node_id)            \
    X(pw_stream_new)                    \
    X(pw_stream_queue_buffer)           \
    X(pw_thread_loop_destroy)           \
    X(pw_thread_loop_get_loop)          \
    X(pw_thread_loop_get_time)          \
    X(pw_thread_loop_lock)              \
    X(pw_thread_loop_new)               \
    X(pw_thread_loop_signal)            \
    X(pw_thread_loop_start)             \
    X(pw_thread_loop_stop)              \
    X(pw_thread_loop_timed_wait_full)   \
    X(pw_thread_loop_unlock)

TAVRIN_RUNTIME_TABLE(Libpipewire, TAVRIN_LIBPIPEWIRE_FUNCTIONS);

// The library as a message names it; Debian 13 renamed the package for its 64-bit time_t.
inline constexpr RuntimeLibrary kLibpipewire{"libpipewire-0.3.so.0",
                                             "libpipewire-0.3-0, or libpipewire-0.3-0t64 on Debian 13"};

// Opens the library, finds every function and initialises it (pw_init), once; later calls answer
// the first one's outcome.
inline Expected<void, Error> loadLibpipewire() {
    return RuntimeTable<Libpipewire>::load(kLibpipewire,
                                           [](const Libpipewire& table) { table.pw_init(nullptr, nullptr); });
}

// The loaded library; only after loadLibpipewire() succeeded.
inline const Libpipewire& libpipewire() {
    return RuntimeTable<Libpipewire>::get();
}

}  // namespace tavrin::pipewire
