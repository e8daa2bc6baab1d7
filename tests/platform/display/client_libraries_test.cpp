// The tables of functions tavrin calls in the libraries it opens at run time, against the libraries
// installed here: every name must be one the library exports, or the backend would count a
// current library as too old. A loader that lacks one of them shows the name in the error.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "core/soxr_library.h"
#include "platform/display/xcb_library.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/portal/dbus_library.h"
#include "platform/pulseaudio/pulse_library.h"

namespace tavrin {
namespace {

struct TableCase {
    const char* name;
    // Loads a fresh table through the loader; fails the test when it loaded with a pointer unset.
    std::function<Expected<void, Error>(const LibraryLoader&)> load;
    const char* last;  // the last name of the table
};

template <typename Table>
bool everyPointerSet(const Table& table) {
    static_assert(sizeof(Table) == std::size(Table::kNames) * sizeof(void*), "a table holds pointers only");
    std::array<void*, std::size(Table::kNames)> pointers{};
    std::memcpy(pointers.data(), &table, sizeof table);
    return std::find(pointers.begin(), pointers.end(), nullptr) == pointers.end();
}

template <typename Table>
TableCase tableOf(const char* name, const RuntimeLibrary& library) {
    return {name,
            [&library](const LibraryLoader& loader) {
                Table table;
                auto loaded = loadRuntimeTable(library, table, loader);
                EXPECT_TRUE(!loaded || everyPointerSet(table));
                return loaded;
            },
            std::end(Table::kNames)[-1]};
}

const TableCase kTables[] = {
    tableOf<pipewire::Libpipewire>("Libpipewire", pipewire::kLibpipewire),
    tableOf<pulseaudio::Libpulse>("Libpulse", pulseaudio::kLibpulse),
    tableOf<Libxcb>("Libxcb", kLibxcb),
    tableOf<LibxcbRes>("LibxcbRes", kLibxcbRes),
    tableOf<portal::Libdbus>("Libdbus", portal::kLibdbus),
    tableOf<Libsoxr>("Libsoxr", kLibsoxr),
};

class ClientLibraryTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ClientLibraryTableTest, EveryFunctionIsInTheInstalledLibrary) {
    const auto loaded = GetParam().load(systemLibraryLoader());
    EXPECT_TRUE(loaded) << loaded.error().message;
}

TEST_P(ClientLibraryTableTest, ALibraryWithoutOneOfThemIsTooOld) {
    const std::string lacking = GetParam().last;
    LibraryLoader loader = systemLibraryLoader();
    const auto find = loader.find;
    loader.find = [&](void* handle, const char* symbol) {
        return lacking == symbol ? nullptr : find(handle, symbol);
    };
    // The library stays loaded: unloading libsoxr leaks what its OpenMP runtime allocated (the
    // close itself is runtime_library_test's).
    loader.close = [](void*) {};
    const auto loaded = GetParam().load(loader);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, Error::Code::noLibrary);
    EXPECT_NE(loaded.error().message.find(" has no " + lacking + ": the library is older than tavrin needs"),
              std::string::npos)
        << loaded.error().message;
}

INSTANTIATE_TEST_SUITE_P(Libraries, ClientLibraryTableTest, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
