/*
 * Opens libdbus at run time and keeps its function addresses in one process-wide table. The
 * function list is expanded twice, first into names to look up, then into assignments, so
 * addresses[next++] lands in the matching member.
 */
#include "platform/portal/dbus_library.h"

#include <array>
#include <cstddef>
#include <mutex>

namespace tavrin::portal {

namespace {

Libdbus libdbusTable;

}  // namespace

Expected<void, std::string> loadLibdbus() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
#define TAVRIN_LIBDBUS_NAME(name) #name,
        static constexpr const char* kNames[] = {TAVRIN_LIBDBUS_FUNCTIONS(TAVRIN_LIBDBUS_NAME)};
#undef TAVRIN_LIBDBUS_NAME
        std::array<void*, std::size(kNames)> addresses{};
        if (auto opened = openRuntimeLibrary(kLibdbus, kNames, addresses); !opened) {
            error = opened.error();
            return;
        }
        std::size_t next = 0;
#define TAVRIN_LIBDBUS_SET(name) \
    libdbusTable.name = reinterpret_cast<decltype(libdbusTable.name)>(addresses[next++]);
        TAVRIN_LIBDBUS_FUNCTIONS(TAVRIN_LIBDBUS_SET)
#undef TAVRIN_LIBDBUS_SET
    });
    // A failure is kept in the static string, so later calls repeat it without trying again.
    if (!error.empty()) {
        return unexpected(error);
    }
    return {};
}

const Libdbus& libdbus() {
    return libdbusTable;
}

}  // namespace tavrin::portal
