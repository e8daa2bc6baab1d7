// The tables of functions tavrin calls in the libraries it opens at run time, against the libraries
// installed here: every name must be one the library exports, or the backend would count a
// current library as too old. A loader that lacks one of them shows the name in the error.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/display/xcb_library.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/pulseaudio/pulse_library.h"

namespace tavrin {
namespace {

struct TableCase {
    const char* name;
    std::function<Expected<void, std::string>(const LibraryLoader&)> load;
    const char* symbol;  // one the table holds
};

const TableCase kTables[] = {
    {"Libpipewire",
     [](const LibraryLoader& loader) {
         pipewire::Libpipewire table;
         auto loaded = pipewire::loadLibpipewireInto(table, loader);
         EXPECT_TRUE(!loaded || table.pw_stream_new != nullptr);
         return loaded;
     },
     "pw_stream_new"},
    {"Libpulse",
     [](const LibraryLoader& loader) {
         pulseaudio::Libpulse table;
         auto loaded = pulseaudio::loadLibpulseInto(table, loader);
         EXPECT_TRUE(!loaded || table.pa_stream_new != nullptr);
         return loaded;
     },
     "pa_stream_new"},
    {"Libxcb",
     [](const LibraryLoader& loader) {
         Libxcb table;
         auto loaded = loadLibxcbInto(table, loader);
         EXPECT_TRUE(!loaded || table.xcb_connect != nullptr);
         return loaded;
     },
     "xcb_connect"},
    {"LibxcbRes",
     [](const LibraryLoader& loader) {
         LibxcbRes table;
         auto loaded = loadLibxcbResInto(table, loader);
         EXPECT_TRUE(!loaded || table.xcb_res_id != nullptr);
         return loaded;
     },
     "xcb_res_id"},
};

class ClientLibraryTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ClientLibraryTableTest, EveryFunctionIsInTheInstalledLibrary) {
    const auto loaded = GetParam().load(systemLibraryLoader());
    EXPECT_TRUE(loaded) << loaded.error();
}

TEST_P(ClientLibraryTableTest, ALibraryWithoutOneOfThemIsTooOld) {
    const std::string lacking = GetParam().symbol;
    LibraryLoader loader = systemLibraryLoader();
    const auto find = loader.find;
    loader.find = [&](void* handle, const char* symbol) {
        return lacking == symbol ? nullptr : find(handle, symbol);
    };
    const auto loaded = GetParam().load(loader);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(" has no " + lacking + ": the library is older than tavrin needs"),
              std::string::npos)
        << loaded.error();
}

INSTANTIATE_TEST_SUITE_P(Libraries, ClientLibraryTableTest, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
