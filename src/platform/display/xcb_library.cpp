/*
 * Opens libxcb and libxcb-res at run time and keeps one table of pointers for each, through which
 * callers reach the libraries. A load asks for a table's names in one go, then casts the addresses
 * into the table's members. The outcome of the first load stands for the life of the process, and
 * the accessors return their table without checking it, so a successful load has to come first.
 */
#include "platform/display/xcb_library.h"

#include <array>
#include <cstddef>
#include <mutex>

#include "output/tavrin_logger.h"

namespace tavrin {

namespace {

Libxcb libxcbTable;
LibxcbRes libxcbResTable;

// Loads a table once; a failure is logged then, and every later call answers false.
template <typename Table>
bool loadOnce(std::once_flag& once, bool& loaded, Table& table,
              Expected<void, std::string> (*load)(Table&, const LibraryLoader&)) {
    // Threads that arrive during the first load wait here until it ends, so `loaded` and the table
    // can be read afterwards without a lock.
    std::call_once(once, [&] {
        Table found;
        if (auto result = load(found, systemLibraryLoader()); !result) {
            logger()->error("Cannot load a display library", {{"error", result.error()}});
            return;
        }
        // The shared table is assigned only after the whole load succeeded; a failure leaves it
        // untouched.
        table = found;
        loaded = true;
    });
    return loaded;
}

}  // namespace

#define TAVRIN_XCB_NAME(name) #name,
#define TAVRIN_XCB_SET(name) table.name = reinterpret_cast<decltype(table.name)>(addresses[next++]);

Expected<void, std::string> loadLibxcbInto(Libxcb& table, const LibraryLoader& loader) {
    static constexpr const char* kNames[] = {TAVRIN_LIBXCB_FUNCTIONS(TAVRIN_XCB_NAME)};
    std::array<void*, std::size(kNames)> addresses{};
    if (auto opened = openRuntimeLibrary(kLibxcb, kNames, addresses, loader); !opened) {
        return opened;
    }
    // Names and members come from the same macro list, so `next` pairs each address with its own
    // member.
    std::size_t next = 0;
    TAVRIN_LIBXCB_FUNCTIONS(TAVRIN_XCB_SET)
    return {};
}

Expected<void, std::string> loadLibxcbResInto(LibxcbRes& table, const LibraryLoader& loader) {
    static constexpr const char* kNames[] = {TAVRIN_LIBXCB_RES_SYMBOLS(TAVRIN_XCB_NAME)};
    std::array<void*, std::size(kNames)> addresses{};
    if (auto opened = openRuntimeLibrary(kLibxcbRes, kNames, addresses, loader); !opened) {
        return opened;
    }
    std::size_t next = 0;
    TAVRIN_LIBXCB_RES_SYMBOLS(TAVRIN_XCB_SET)
    return {};
}

#undef TAVRIN_XCB_SET
#undef TAVRIN_XCB_NAME

bool loadLibxcb() {
    static std::once_flag once;
    static bool loaded = false;
    return loadOnce(once, loaded, libxcbTable, &loadLibxcbInto);
}

bool loadLibxcbRes() {
    static std::once_flag once;
    static bool loaded = false;
    return loadOnce(once, loaded, libxcbResTable, &loadLibxcbResInto);
}

const Libxcb& libxcb() {
    return libxcbTable;
}

const LibxcbRes& libxcbRes() {
    return libxcbResTable;
}

}  // namespace tavrin
