// The tables of functions tavrin calls in the libraries it opens at run time, against the libraries
// installed here: every name must be one the library exports, or the backend would count a
// current library as too old. A loader that lacks one of them shows the name in the error.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/soxr_library.h"
#include "core/spa_aec_plugin.h"
#include "core/speexdsp_library.h"
#include "platform/display/xcb_library.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/portal/dbus_library.h"
#include "platform/pulseaudio/pulse_library.h"

// The libraries' own headers, where they are installed, for the declarations tavrin makes itself.
#if __has_include(<speex/speex_echo.h>)
#include <speex/speex_echo.h>
#endif
#if __has_include(<spa/interfaces/audio/aec.h>)
#include <spa/interfaces/audio/aec.h>
#endif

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
    tableOf<Libspeexdsp>("Libspeexdsp", kLibspeexdsp),
};

// The declarations tavrin makes itself, held to the libraries' own headers where they are installed:
// speexdsp's functions are declared again by its header (a different one would not compile), and
// the echo canceller plugin's interface lies as SPA lays it out.
#ifdef SPEEX_ECHO_H
static_assert(SPEEX_ECHO_SET_SAMPLING_RATE == kSpeexEchoSetSamplingRate, "speex_echo_ctl request");
#endif
#ifdef SPA_AUDIO_AEC_H
static_assert(std::string_view(SPA_TYPE_INTERFACE_AUDIO_AEC) == kSpaAudioAecInterface);
static_assert(sizeof(SpaAudioAec) == sizeof(spa_audio_aec));
static_assert(offsetof(SpaAudioAec, latency) == offsetof(spa_audio_aec, latency));
static_assert(offsetof(SpaAudioAecMethods, init) == offsetof(spa_audio_aec_methods, init));
static_assert(offsetof(SpaAudioAecMethods, run) == offsetof(spa_audio_aec_methods, run));
static_assert(offsetof(SpaAudioAecMethods, activate) == offsetof(spa_audio_aec_methods, activate));
static_assert(offsetof(SpaAudioAecMethods, deactivate) == offsetof(spa_audio_aec_methods, deactivate));
#endif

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
