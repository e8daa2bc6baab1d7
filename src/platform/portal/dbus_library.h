#pragma once

// libdbus, opened when the desktop portal is first asked rather than linked: only the screen-access
// commands on a Wayland session use it, and the binary links no library it does not need on every
// run. The portal client calls it through the table below, `libdbus().dbus_message_unref(...)`,
// once loadLibdbus() has succeeded.

#include <dbus/dbus.h>

#include <string>

#include "util/expected.h"
#include "util/runtime_library.h"

namespace tavrin::portal {

// The file the library is opened by, and the Debian package that ships it.
inline constexpr RuntimeLibrary kLibdbus{"libdbus-1.so.3", "libdbus-1-3"};

// Every libdbus function the portal client calls.
#define TAVRIN_LIBDBUS_FUNCTIONS(X)              \
    X(dbus_connection_close)                     \
    X(dbus_connection_flush)                     \
    X(dbus_connection_open_private)              \
    X(dbus_connection_pop_message)               \
    X(dbus_connection_read_write)                \
    X(dbus_connection_send_with_reply_and_block) \
    X(dbus_connection_set_exit_on_disconnect)    \
    X(dbus_connection_unref)                     \
    X(dbus_error_free)                           \
    X(dbus_error_init)                           \
    X(dbus_error_is_set)                         \
    X(dbus_message_get_path)                     \
    X(dbus_message_is_signal)                    \
    X(dbus_message_iter_append_basic)            \
    X(dbus_message_iter_close_container)         \
    X(dbus_message_iter_get_arg_type)            \
    X(dbus_message_iter_get_basic)               \
    X(dbus_message_iter_init)                    \
    X(dbus_message_iter_init_append)             \
    X(dbus_message_iter_next)                    \
    X(dbus_message_iter_open_container)          \
    X(dbus_message_iter_recurse)                 \
    X(dbus_message_new_method_call)              \
    X(dbus_message_unref)

TAVRIN_RUNTIME_TABLE(Libdbus, TAVRIN_LIBDBUS_FUNCTIONS);

// Opens the library and finds every function, once; later calls answer the first one's outcome.
// The error says what is missing and which package has it (see openRuntimeLibrary).
inline Expected<void, Error> loadLibdbus() {
    return RuntimeTable<Libdbus>::load(kLibdbus);
}

// The loaded library; only after loadLibdbus() succeeded.
inline const Libdbus& libdbus() {
    return RuntimeTable<Libdbus>::get();
}

}  // namespace tavrin::portal
