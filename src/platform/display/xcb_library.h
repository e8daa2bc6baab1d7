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

#define TAVRIN_XCB_MEMBER(name) decltype(&::name) name = nullptr;
struct Libxcb {
    TAVRIN_LIBXCB_FUNCTIONS(TAVRIN_XCB_MEMBER)
};
struct LibxcbRes {
    TAVRIN_LIBXCB_RES_SYMBOLS(TAVRIN_XCB_MEMBER)
};
#undef TAVRIN_XCB_MEMBER

inline constexpr RuntimeLibrary kLibxcb{"libxcb.so.1", "libxcb1"};
inline constexpr RuntimeLibrary kLibxcbRes{"libxcb-res.so.0", "libxcb-res0"};

// Fill a table from the library `loader` opens; the error says what is missing.
Expected<void, std::string> loadLibxcbInto(Libxcb& table, const LibraryLoader& loader);
Expected<void, std::string> loadLibxcbResInto(LibxcbRes& table, const LibraryLoader& loader);

// Open the library once; later calls answer the first one's outcome. The first failure is logged.
bool loadLibxcb();
bool loadLibxcbRes();

// The loaded libraries; only after their load succeeded.
const Libxcb& libxcb();
const LibxcbRes& libxcbRes();

}  // namespace tavrin
