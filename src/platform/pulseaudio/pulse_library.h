#pragma once

// libpulse, opened when the PulseAudio backend is first used rather than linked: most systems
// serve their audio through PipeWire, and linking the library would map it and the dozen
// libraries it needs into every run (about 2 MB resident, and their start-up) for nothing. The
// backend calls the library through the table below, `libpulse().pa_stream_new(...)`, once
// loadLibpulse() has succeeded.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <string>

#include "util/expected.h"
#include "util/runtime_library.h"

namespace tavrin::pulseaudio {

// Every libpulse function the backend calls.
#define TAVRIN_LIBPULSE_FUNCTIONS(X)       \
    X(pa_channel_map_init_mono)            \
    X(pa_channel_map_init_stereo)          \
    X(pa_context_connect)                  \
    X(pa_context_disconnect)               \
    X(pa_context_errno)                    \
    X(pa_context_get_client_info)          \
    X(pa_context_get_client_info_list)     \
    X(pa_context_get_server)               \
    X(pa_context_get_server_info)          \
    X(pa_context_get_sink_info_by_index)   \
    X(pa_context_get_sink_info_list)       \
    X(pa_context_get_sink_input_info)      \
    X(pa_context_get_sink_input_info_list) \
    X(pa_context_get_source_info_by_index) \
    X(pa_context_get_source_info_list)     \
    X(pa_context_get_state)                \
    X(pa_context_load_module)              \
    X(pa_context_move_sink_input_by_index) \
    X(pa_context_new_with_proplist)        \
    X(pa_context_rttime_new)               \
    X(pa_context_rttime_restart)           \
    X(pa_context_set_state_callback)       \
    X(pa_context_set_subscribe_callback)   \
    X(pa_context_subscribe)                \
    X(pa_context_suspend_sink_by_index)    \
    X(pa_context_unload_module)            \
    X(pa_context_unref)                    \
    X(pa_gettimeofday)                     \
    X(pa_operation_get_state)              \
    X(pa_operation_set_state_callback)     \
    X(pa_operation_unref)                  \
    X(pa_proplist_free)                    \
    X(pa_proplist_gets)                    \
    X(pa_proplist_new)                     \
    X(pa_proplist_sets)                    \
    X(pa_rtclock_now)                      \
    X(pa_stream_connect_record)            \
    X(pa_stream_disconnect)                \
    X(pa_stream_drop)                      \
    X(pa_stream_get_state)                 \
    X(pa_stream_get_timing_info)           \
    X(pa_stream_new)                       \
    X(pa_stream_peek)                      \
    X(pa_stream_readable_size)             \
    X(pa_stream_set_monitor_stream)        \
    X(pa_stream_set_read_callback)         \
    X(pa_stream_set_state_callback)        \
    X(pa_stream_unref)                     \
    X(pa_stream_update_timing_info)        \
    X(pa_strerror)                         \
    X(pa_threaded_mainloop_free)           \
    X(pa_threaded_mainloop_get_api)        \
    X(pa_threaded_mainloop_lock)           \
    X(pa_threaded_mainloop_new)            \
    X(pa_threaded_mainloop_set_name)       \
    X(pa_threaded_mainloop_signal)         \
    X(pa_threaded_mainloop_start)          \
    X(pa_threaded_mainloop_stop)           \
    X(pa_threaded_mainloop_unlock)         \
    X(pa_threaded_mainloop_wait)           \
    X(pa_timeval_add)                      \
    X(pa_usec_to_bytes)

TAVRIN_RUNTIME_TABLE(Libpulse, TAVRIN_LIBPULSE_FUNCTIONS);

inline constexpr RuntimeLibrary kLibpulse{"libpulse.so.0", "libpulse0"};

// Opens the library and finds every function, once; later calls answer the first one's outcome.
// The error says what is missing ("libpulse.so.0 cannot be loaded (install the Debian package
// libpulse0): libpulse.so.0: cannot open shared object file ...").
inline Expected<void, Error> loadLibpulse() {
    return RuntimeTable<Libpulse>::load(kLibpulse);
}

// The loaded library; only after loadLibpulse() succeeded.
inline const Libpulse& libpulse() {
    return RuntimeTable<Libpulse>::get();
}

}  // namespace tavrin::pulseaudio
