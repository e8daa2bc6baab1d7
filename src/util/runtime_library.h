#pragma once

// A shared library opened at run time instead of linked, so that one binary starts on systems where
// it is not installed and uses it only where it is. The library stays open for the rest of the run:
// its threads and callbacks may outlive any one user of it.

#include <functional>
#include <span>
#include <string>

#include "util/expected.h"

namespace tavrin {

// A library as a user's system knows it: the file the loader looks for, and what to install to get it.
struct RuntimeLibrary {
    const char* soname;   // "libpipewire-0.3.so.0"
    const char* package;  // the Debian package that has it: "libpipewire-0.3-0"
};

// How a library is opened and searched: dlopen and dlsym here, stand-ins in tests.
struct LibraryLoader {
    // A handle, or null with the loader's reason in `reason`.
    std::function<void*(const char* soname, std::string& reason)> open;
    std::function<void*(void* handle, const char* symbol)> find;
    std::function<void(void* handle)> close;
};

// dlopen (RTLD_NOW, RTLD_LOCAL), dlsym and dlclose.
const LibraryLoader& systemLibraryLoader();

// Opens `library` and finds `symbols[i]` into `addresses[i]` (the spans are the same length). Fails
// when the library cannot be opened ("libpipewire-0.3.so.0 cannot be loaded (install the Debian
// package libpipewire-0.3-0): REASON") or when it lacks one of the symbols, which means it is older
// than what tavrin calls and counts as missing too ("libpipewire-0.3.so.0 has no pw_stream_new: the
// library is older than tavrin needs (install a newer Debian package libpipewire-0.3-0)"); the
// library is closed again then.
Expected<void, std::string> openRuntimeLibrary(const RuntimeLibrary& library,
                                               std::span<const char* const> symbols,
                                               std::span<void*> addresses,
                                               const LibraryLoader& loader = systemLibraryLoader());

}  // namespace tavrin
