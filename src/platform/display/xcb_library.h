#pragma once

// libxcb and its X-Resource extension, opened by the first window or screen command rather than
// linked, so that the same binary starts on a machine without X libraries (a server, a container)
// and its audio commands work there. The display services call them through the tables below,
// `libxcb().xcb_connect(...)`, once the matching load has succeeded.

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <string>

#include "util/expected.h"
#include "util/runtime_library.h"

namespace tavrin {

// Every libxcb function the display services call.
#define TAVRIN_LIBXCB_FUNCTIONS(X)     \
    X(xcb_connect)                     \
    X(xcb_connection_has_error)        \
    X(xcb_disconnect)                  \
    X(xcb_get_extension_data)          \
    X(xcb_get_property)                \
    X(xcb_get_property_reply)          \
    X(xcb_get_property_value)          \
    X(xcb_get_property_value_length)   \
    X(xcb_get_window_attributes)       \
    X(xcb_get_window_attributes_reply) \
    X(xcb_intern_atom)                 \
    X(xcb_intern_atom_reply)

// Every libxcb-res function they call, and the extension's identity (a variable, not a function).
#define TAVRIN_LIBXCB_RES_SYMBOLS(X)         \
    X(xcb_res_client_id_value_next)          \
    X(xcb_res_client_id_value_value)         \
    X(xcb_res_id)                            \
    X(xcb_res_query_client_ids)              \
    X(xcb_res_query_client_ids_ids_iterator) \
    X(xcb_res_query_client_ids_reply)        \
    X(xcb_res_query_version)                 \
    X(xcb_res_query_version_reply)

TAVRIN_RUNTIME_TABLE(Libxcb, TAVRIN_LIBXCB_FUNCTIONS);
TAVRIN_RUNTIME_TABLE(LibxcbRes, TAVRIN_LIBXCB_RES_SYMBOLS);

inline constexpr RuntimeLibrary kLibxcb{"libxcb.so.1", "libxcb1"};
inline constexpr RuntimeLibrary kLibxcbRes{"libxcb-res.so.0", "libxcb-res0"};

// Open the library once; later calls answer the first one's outcome.
inline Expected<void, Error> loadLibxcb() {
    return RuntimeTable<Libxcb>::load(kLibxcb);
}
inline Expected<void, Error> loadLibxcbRes() {
    return RuntimeTable<LibxcbRes>::load(kLibxcbRes);
}

// The loaded libraries; only after their load succeeded.
inline const Libxcb& libxcb() {
    return RuntimeTable<Libxcb>::get();
}
inline const LibxcbRes& libxcbRes() {
    return RuntimeTable<LibxcbRes>::get();
}

}  // namespace tavrin
