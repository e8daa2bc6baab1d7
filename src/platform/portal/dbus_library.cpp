#include "platform/portal/dbus_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tavrin::portal {

namespace {

Libdbus libdbusTable;
std::string libdbusLoadError;

void loadOnce() {
    // The library stays open for the rest of the run.
    void* handle = ::dlopen(kLibdbusName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        libdbusLoadError = reason != nullptr ? reason : std::string(kLibdbusName) + " cannot be opened";
        return;
    }
    Libdbus found;
#define TAVRIN_LIBDBUS_FIND(name)                                                                    \
    found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, #name));                     \
    if (found.name == nullptr) {                                                                     \
        libdbusLoadError = std::string(kLibdbusName) + " has no " #name " (the library is too old)"; \
        return;                                                                                      \
    }
    TAVRIN_LIBDBUS_FUNCTIONS(TAVRIN_LIBDBUS_FIND)
#undef TAVRIN_LIBDBUS_FIND
    libdbusTable = found;
}

}  // namespace

Expected<void, std::string> loadLibdbus() {
    static std::once_flag once;
    std::call_once(once, loadOnce);
    if (!libdbusLoadError.empty()) {
        return unexpected(libdbusLoadError);
    }
    return {};
}

const Libdbus& libdbus() {
    return libdbusTable;
}

}  // namespace tavrin::portal
