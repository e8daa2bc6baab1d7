/*
 * Looks up libpulse's functions by name at run time and fills the table that libpulse() returns.
 * The lookup happens once per process, and a failure is remembered and returned to later callers
 * as well.
 */
#include "platform/pulseaudio/pulse_library.h"

#include <array>
#include <cstddef>
#include <mutex>

namespace tavrin::pulseaudio {

namespace {

Libpulse libpulseTable;

}  // namespace

Expected<void, std::string> loadLibpulseInto(Libpulse& table, const LibraryLoader& loader) {
#define TAVRIN_LIBPULSE_NAME(name) #name,
    static constexpr const char* kNames[] = {TAVRIN_LIBPULSE_FUNCTIONS(TAVRIN_LIBPULSE_NAME)};
#undef TAVRIN_LIBPULSE_NAME
    std::array<void*, std::size(kNames)> addresses{};
    if (auto opened = openRuntimeLibrary(kLibpulse, kNames, addresses, loader); !opened) {
        return opened;
    }
    // One macro list yields both the names and the members, so position alone pairs them:
    // pa_channel_map_init_mono comes first, lands in addresses[0] and is read back with next at 0.
    std::size_t next = 0;
#define TAVRIN_LIBPULSE_SET(name) table.name = reinterpret_cast<decltype(table.name)>(addresses[next++]);
    TAVRIN_LIBPULSE_FUNCTIONS(TAVRIN_LIBPULSE_SET)
#undef TAVRIN_LIBPULSE_SET
    return {};
}

Expected<void, std::string> loadLibpulse() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        Libpulse found;
        if (auto loaded = loadLibpulseInto(found, systemLibraryLoader()); !loaded) {
            error = loaded.error();
            return;
        }
        // Copied only after a successful load, so a failed one leaves the shared table untouched.
        libpulseTable = found;
    });
    if (!error.empty()) {
        return unexpected(error);
    }
    return {};
}

const Libpulse& libpulse() {
    return libpulseTable;
}

}  // namespace tavrin::pulseaudio
