/*
 * Resolves libpipewire's functions at run time into one process-wide table that libpipewire()
 * hands out, so loadLibpipewire() has to succeed before anything is called through it.
 */
#include "platform/pipewire/pipewire_library.h"

#include <array>
#include <cstddef>
#include <mutex>

namespace tavrin::pipewire {

namespace {

Libpipewire libpipewireTable;

}  // namespace

Expected<void, std::string> loadLibpipewireInto(Libpipewire& table, const LibraryLoader& loader) {
#define TAVRIN_LIBPIPEWIRE_NAME(name) #name,
    static constexpr const char* kNames[] = {TAVRIN_LIBPIPEWIRE_FUNCTIONS(TAVRIN_LIBPIPEWIRE_NAME)};
#undef TAVRIN_LIBPIPEWIRE_NAME
    std::array<void*, std::size(kNames)> addresses{};
    if (auto opened = openRuntimeLibrary(kLibpipewire, kNames, addresses, loader); !opened) {
        return opened;
    }
    std::size_t next = 0;
// Expands the same list as kNames, so the n-th address lands in the member of the n-th name.
#define TAVRIN_LIBPIPEWIRE_SET(name) table.name = reinterpret_cast<decltype(table.name)>(addresses[next++]);
    TAVRIN_LIBPIPEWIRE_FUNCTIONS(TAVRIN_LIBPIPEWIRE_SET)
#undef TAVRIN_LIBPIPEWIRE_SET
    return {};
}

Expected<void, std::string> loadLibpipewire() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        // Filled aside and copied only on success, so a failed load leaves the shared table
        // untouched.
        Libpipewire found;
        if (auto loaded = loadLibpipewireInto(found, systemLibraryLoader()); !loaded) {
            // Returning normally still uses up the once flag: later calls report this error
            // without trying again.
            error = loaded.error();
            return;
        }
        libpipewireTable = found;
        libpipewireTable.pw_init(nullptr, nullptr);
    });
    if (!error.empty()) {
        return unexpected(error);
    }
    return {};
}

const Libpipewire& libpipewire() {
    return libpipewireTable;
}

}  // namespace tavrin::pipewire
