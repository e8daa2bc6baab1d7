#include "util/runtime_library.h"

#include <dlfcn.h>

#include <utility>

namespace tavrin {

const LibraryLoader& systemLibraryLoader() {
    static const LibraryLoader loader{
        .open =
            [](const char* soname, std::string& reason) {
                void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
                if (handle == nullptr) {
                    const char* error = ::dlerror();
                    reason = error != nullptr ? error : "the loader gives no reason";
                }
                return handle;
            },
        .find = [](void* handle, const char* symbol) { return ::dlsym(handle, symbol); },
        .close = [](void* handle) { ::dlclose(handle); },
    };
    return loader;
}

Expected<void, std::string> openRuntimeLibrary(const RuntimeLibrary& library,
                                               std::span<const char* const> symbols,
                                               std::span<void*> addresses, const LibraryLoader& loader) {
    std::string reason;
    void* handle = loader.open(library.soname, reason);
    if (handle == nullptr) {
        return unexpected(std::string(library.soname) + " cannot be loaded (install the Debian package " +
                          library.package + "): " + reason);
    }
    for (std::size_t i = 0; i < symbols.size() && i < addresses.size(); ++i) {
        addresses[i] = loader.find(handle, symbols[i]);
        if (addresses[i] == nullptr) {
            std::string error = std::string(library.soname) + " has no " + symbols[i] +
                                ": the library is older than tavrin needs (install a newer Debian package " +
                                library.package + ")";
            loader.close(handle);
            return unexpected(std::move(error));
        }
    }
    return {};
}

}  // namespace tavrin
