/*
 * Opens libpulse at run time and fills one table of function pointers through which the backend
 * makes its calls. loadLibpulse() has to succeed before libpulse() is used, since the pointers are
 * null until then. The table is assigned only once every symbol was found, so a failed load leaves
 * it all null, not half filled.
 */
#include "platform/pulseaudio/pulse_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tavrin::pulseaudio {

namespace {

Libpulse libpulseTable;
std::string libpulseLoadError;

void loadOnce() {
    // The library stays open for the rest of the run: its threads and callbacks may outlive any
    // one user of it.
    void* handle = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        libpulseLoadError = reason != nullptr ? reason : "libpulse.so.0 cannot be opened";
        return;
    }
    Libpulse found;
#define TAVRIN_LIBPULSE_FIND(name)                                               \
    found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, #name)); \
    if (found.name == nullptr) {                                                 \
        libpulseLoadError = "libpulse.so.0 has no " #name " (the library is too old)";   \
        return;                                                                  \
    }
    TAVRIN_LIBPULSE_FUNCTIONS(TAVRIN_LIBPULSE_FIND)
#undef TAVRIN_LIBPULSE_FIND
    libpulseTable = found;
}

}  // namespace

Expected<void, std::string> loadLibpulse() {
    static std::once_flag once;
    // Callers that arrive during the first load block here until it ends, so the error text can be
    // read below without a lock.
    std::call_once(once, loadOnce);
    if (!libpulseLoadError.empty()) {
        return unexpected(libpulseLoadError);
    }
    return {};
}

const Libpulse& libpulse() {
    return libpulseTable;
}

}  // namespace tavrin::pulseaudio
