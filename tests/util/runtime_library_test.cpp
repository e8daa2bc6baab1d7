/*
 * Checks openRuntimeLibrary without needing the library it asks for: a fake loader writes down
 * opens and symbol lookups in order and counts the closes, and the table cases compare that record
 * and the resulting error with what they expect. A second table swaps the fake's open and its
 * folder lookup to play copies lying beside the binary. The last test passes no loader, so its
 * calls reach the system's own, with libc as the library that is there.
 */
#include "util/runtime_library.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
namespace {

const RuntimeLibrary kLibrary{"libexample.so.1", "libexample1"};
// The order matters: symbols are looked up in this order, and `asked` in the load cases is
// compared element by element.
constexpr const char* kSymbols[] = {"example_open", "example_read", "example_close"};

// A loader over a made-up library: opens it unless told not to, and has the symbols it is given.
struct FakeLoader {
    bool opens = true;
    std::set<std::string> symbols;
    // Only its address is used, as the non-null handle of the opened library.
    int handle = 0;
    std::vector<std::string> asked;
    // One for each close of the right handle, a hundred for any other, so that closing a wrong
    // pointer cannot add up to the expected 0 or 1.
    int closed = 0;

    // The functions hold a pointer to this object, so it must stay in place and outlive the loader
    // it returns.
    LibraryLoader loader() {
        return {
            .open = [this](const char* soname, std::string& reason) -> void* {
                asked.push_back(std::string("open ") + soname);
                if (!opens) {
                    // The soname is part of the reason, as in the system loader's own messages,
                    // which is why it stands twice in the error LibraryMissing expects.
                    reason =
                        std::string(soname) + ": cannot open shared object file: No such file or directory";
                    return nullptr;
                }
                return &handle;
            },
            .find = [this](void* library, const char* symbol) -> void* {
                asked.push_back(symbol);
                // Each known symbol gets the address of the fake itself, which the test can
                // recognise; a foreign handle or an unknown symbol gets null.
                return library == &handle && symbols.count(symbol) != 0 ? this : nullptr;
            },
            .close = [this](void* library) { closed += library == &handle ? 1 : 100; },
            .beside = {},
        };
    }
};

struct LoadCase {
    const char* name;
    bool opens;
    std::set<std::string> symbols;
    std::string error;               // empty: loaded
    std::vector<std::string> asked;  // in order
    int closed;
};

// In LibraryTooOld example_read is second in line and missing: the expected calls stop there,
// example_close is not asked for though it is present, and the opened library is closed once.
// LibraryMissing expects no close, since nothing was opened.
const LoadCase kLoadCases[] = {
    {"EverySymbolFound",
     true,
     {"example_open", "example_read", "example_close"},
     "",
     {"open libexample.so.1", "example_open", "example_read", "example_close"},
     0},
    {"LibraryMissing",
     false,
     {},
     "libexample.so.1 cannot be loaded (install the Debian package libexample1): libexample.so.1: cannot "
     "open shared object file: No such file or directory",
     {"open libexample.so.1"},
     0},
    {"LibraryTooOld",
     true,
     {"example_open", "example_close"},
     "libexample.so.1 has no example_read: the library is older than tavrin needs (install a newer "
     "Debian package libexample1)",
     {"open libexample.so.1", "example_open", "example_read"},
     1},
};

class RuntimeLibraryTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RuntimeLibraryTest, LoadsEverySymbolOrSaysWhatIsMissingAndWhereToGetIt) {
    const LoadCase& c = GetParam();
    FakeLoader fake;
    fake.opens = c.opens;
    fake.symbols = c.symbols;
    std::array<void*, std::size(kSymbols)> addresses{};
    const auto loaded = openRuntimeLibrary(kLibrary, kSymbols, addresses, fake.loader());
    EXPECT_EQ(fake.asked, c.asked);
    EXPECT_EQ(fake.closed, c.closed) << "a library that is not used must be closed again, once";
    if (c.error.empty()) {
        ASSERT_TRUE(loaded) << loaded.error().message;
        for (void* address : addresses) {
            EXPECT_EQ(address, &fake);
        }
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, Error::Code::noLibrary);
        EXPECT_EQ(loaded.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RuntimeLibraryTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A portable package's folder: the library and its companion beside the binary, each opened by its
// path there, the companion first; what is not there comes from the system by its soname.
struct BesideCase {
    const char* name;
    std::set<std::string> beside;     // files in the binary's folder
    std::set<std::string> broken;     // those of them that do not load
    std::string error;                // empty: loaded
    std::vector<std::string> opened;  // in order
};

// A companion that is not beside the binary gets no open call of its own: OnlyTheLibraryBesideIt
// expects a single open. When the companion is broken, the library itself is not tried.
const BesideCase kBesideCases[] = {
    {"NothingBesideTheBinary", {}, {}, "", {"open libexample.so.1"}},
    {"BothBesideTheBinary",
     {"libexample.so.1", "libhelper.so.2"},
     {},
     "",
     {"open /opt/app/libhelper.so.2", "open /opt/app/libexample.so.1"}},
    {"OnlyTheLibraryBesideIt", {"libexample.so.1"}, {}, "", {"open /opt/app/libexample.so.1"}},
    {"ACopyBesideItThatDoesNotLoadIsNotPassedOver",
     {"libexample.so.1"},
     {"libexample.so.1"},
     "/opt/app/libexample.so.1 beside tavrin cannot be loaded: /opt/app/libexample.so.1: file too short",
     {"open /opt/app/libexample.so.1"}},
    {"ABrokenCompanionStopsIt",
     {"libexample.so.1", "libhelper.so.2"},
     {"libhelper.so.2"},
     "/opt/app/libhelper.so.2 beside tavrin cannot be loaded: /opt/app/libhelper.so.2: file too short",
     {"open /opt/app/libhelper.so.2"}},
};

class RuntimeLibraryBesideTest : public ::testing::TestWithParam<BesideCase> {};

TEST_P(RuntimeLibraryBesideTest, TakesTheCopiesBesideTheBinaryFirst) {
    const BesideCase& c = GetParam();
    FakeLoader fake;
    fake.symbols = {"example_open", "example_read", "example_close"};
    LibraryLoader loader = fake.loader();
    loader.open = [&](const char* file, std::string& reason) -> void* {
        fake.asked.push_back(std::string("open ") + file);
        const std::string name = std::filesystem::path(file).filename().string();
        // Only a path with a slash can fail here. Falling back to the bare soname would therefore
        // succeed and show up as a further entry in `opened`, instead of passing unnoticed.
        if (c.broken.count(name) != 0 && std::string(file).find('/') != std::string::npos) {
            reason = std::string(file) + ": file too short";
            return nullptr;
        }
        return &fake.handle;
    };
    loader.beside = [&](const char* soname) {
        return c.beside.count(soname) != 0 ? "/opt/app/" + std::string(soname) : std::string();
    };
    static constexpr const char* kCompanions[] = {"libhelper.so.2"};
    const RuntimeLibrary library{"libexample.so.1", "libexample1", kCompanions};
    std::array<void*, std::size(kSymbols)> addresses{};
    const auto loaded = openRuntimeLibrary(library, kSymbols, addresses, loader);
    std::vector<std::string> opened;
    // The record also holds the symbol names, so only entries starting with "open " are compared;
    // "example_open" does not start that way.
    for (const std::string& step : fake.asked) {
        if (step.rfind("open ", 0) == 0) {
            opened.push_back(step);
        }
    }
    EXPECT_EQ(opened, c.opened);
    if (c.error.empty()) {
        EXPECT_TRUE(loaded) << loaded.error().message;
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, Error::Code::noLibrary);
        EXPECT_EQ(loaded.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, RuntimeLibraryBesideTest, ::testing::ValuesIn(kBesideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The system's loader, on a library every machine has and on one none has.
TEST(SystemLibraryLoaderTest, FindsLibcAndNamesALibraryThatIsNotThere) {
    constexpr const char* kGetpid[] = {"getpid"};
    std::array<void*, 1> found{};
    ASSERT_TRUE(openRuntimeLibrary({"libc.so.6", "libc6"}, kGetpid, found));
    EXPECT_NE(found[0], nullptr);

    const auto missing = openRuntimeLibrary({"libtavrin-absent.so.9", "libtavrin-absent9"}, kGetpid, found);
    ASSERT_FALSE(missing);
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix. The end of the message is the system loader's wording and is left open.
    EXPECT_EQ(missing.error().message.rfind(
                  "libtavrin-absent.so.9 cannot be loaded (install the Debian package "
                  "libtavrin-absent9): libtavrin-absent.so.9: cannot open shared object file",
                  0),
              0u)
        << missing.error().message;

    // The first symbol exists and the second does not, so the error has to name the one that
    // failed, not simply the first in the list.
    constexpr const char* kAbsent[] = {"getpid", "tavrin_absent_function"};
    std::array<void*, 2> two{};
    const auto tooOld = openRuntimeLibrary({"libc.so.6", "libc6"}, kAbsent, two);
    ASSERT_FALSE(tooOld);
    EXPECT_EQ(tooOld.error().message,
              "libc.so.6 has no tavrin_absent_function: the library is older than tavrin needs (install a "
              "newer Debian package libc6)");
}

}  // namespace
}  // namespace tavrin
