#pragma once

// A shared library opened at run time instead of linked, so that one binary starts on systems where
// it is not installed and uses it only where it is. The library stays open for the rest of the run:
// its threads and callbacks may outlive any one user of it.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"
#include "util/expected.h"

namespace tavrin {

// A library as a user's system knows it: the file the loader looks for, and what to install to get it.
struct RuntimeLibrary {
    const char* soname;   // "libpipewire-0.3.so.0"
    const char* package;  // the Debian package that has it: "libpipewire-0.3-0"
    // Libraries that this one needs and that a portable package ships beside the binary with it
    // (libsoxr needs the OpenMP runtime, "libgomp.so.1"): those copies are opened first, so that
    // the library's own dependencies resolve to them on a system that lacks them.
    std::span<const char* const> companions = {};
};

// How a library is opened and searched: dlopen and dlsym here, stand-ins in tests.
struct LibraryLoader {
    // A handle, or null with the loader's reason in `reason`. `file` is a soname or a path.
    std::function<void*(const char* file, std::string& reason)> open;
    std::function<void*(void* handle, const char* symbol)> find;
    std::function<void(void* handle)> close;
    // The path of the file named `soname` in the running binary's own folder, where a portable
    // package puts the libraries it ships; empty when there is none (or no such function).
    std::function<std::string(const char* soname)> beside;
};

// dlopen (RTLD_NOW, RTLD_LOCAL), dlsym and dlclose; beside: the folder of /proc/self/exe.
const LibraryLoader& systemLibraryLoader();

// Opens `library`, from the binary's own folder when the file is there (its companions found there
// are opened before it and stay open), else by its soname from the system, and finds `symbols[i]` into
// `addresses[i]` (the spans are the same length). Fails (noLibrary) when the library cannot be opened
// ("libpipewire-0.3.so.0 cannot be loaded (install the Debian package libpipewire-0.3-0): REASON") or when it
// lacks one of the symbols, which means it is older than what tavrin calls and counts as missing too
// ("libpipewire-0.3.so.0 has no pw_stream_new: the library is older than tavrin needs (install a newer Debian
// package libpipewire-0.3-0)"); the library is closed again then. A copy beside the binary that cannot be
// opened is not passed over for the system's: "/opt/app/bin/libsoxr.so.0 beside tavrin cannot be loaded:
// REASON".
Expected<void, Error> openRuntimeLibrary(const RuntimeLibrary& library, std::span<const char* const> symbols,
                                         std::span<void*> addresses,
                                         const LibraryLoader& loader = systemLibraryLoader());

// A library's table of functions, declared once from the list of their names:
//
//     #define TAVRIN_LIBEXAMPLE_FUNCTIONS(X) X(example_open) X(example_close)
//     TAVRIN_RUNTIME_TABLE(Libexample, TAVRIN_LIBEXAMPLE_FUNCTIONS);
//
// makes a struct with one pointer per function, under the function's name and of its type, the
// names in the same order (kNames), and set(), which fills the pointers from addresses in that order.
#define TAVRIN_RUNTIME_TABLE_MEMBER(name) decltype(&::name) name = nullptr;
#define TAVRIN_RUNTIME_TABLE_NAME(name) #name,
#define TAVRIN_RUNTIME_TABLE_SET(name) name = reinterpret_cast<decltype(name)>(addresses[next++]);
#define TAVRIN_RUNTIME_TABLE(Table, FUNCTIONS)                                          \
    struct Table {                                                                      \
        FUNCTIONS(TAVRIN_RUNTIME_TABLE_MEMBER)                                          \
        static constexpr const char* kNames[] = {FUNCTIONS(TAVRIN_RUNTIME_TABLE_NAME)}; \
        void set(std::span<void* const> addresses) {                                    \
            std::size_t next = 0;                                                       \
            FUNCTIONS(TAVRIN_RUNTIME_TABLE_SET)                                         \
        }                                                                               \
    }

// Fills `table` from `library` as `loader` opens it; the error says what is missing, as
// openRuntimeLibrary's does.
template <typename Table>
Expected<void, Error> loadRuntimeTable(const RuntimeLibrary& library, Table& table,
                                       const LibraryLoader& loader = systemLibraryLoader()) {
    std::array<void*, std::size(Table::kNames)> addresses{};
    if (auto opened = openRuntimeLibrary(library, Table::kNames, addresses, loader); !opened) {
        return unexpected(std::move(opened).error());
    }
    table.set(addresses);
    return {};
}

// The table of one library, loaded on first use for the rest of the run.
template <typename Table>
class RuntimeTable {
  public:
    RuntimeTable() = delete;

    // Opens `library` on the first call and runs `loaded` on the table once it is filled (for a
    // library that needs initialising); later calls answer the first one's outcome.
    static Expected<void, Error> load(const RuntimeLibrary& library, void (*loaded)(const Table&) = nullptr) {
        std::call_once(once_, [&] {
            Table found;
            if (auto filled = loadRuntimeTable(library, found); !filled) {
                error_ = std::move(filled).error();
                return;
            }
            table_ = found;
            if (loaded != nullptr) {
                loaded(table_);
            }
        });
        if (error_) {
            return unexpected(*error_);
        }
        return {};
    }
    // The table; only after load() succeeded.
    static const Table& get() { return table_; }

  private:
    static inline std::once_flag once_;
    static inline Table table_;
    static inline std::optional<Error> error_;
};

}  // namespace tavrin
