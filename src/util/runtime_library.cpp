/*
 * Opens a shared library at run time and looks up its functions, preferring copies beside the
 * binary to the system's. The loader's calls sit behind replaceable functions, and
 * openRuntimeLibrary() runs them in order: companions, the library, then its symbols. Each failure
 * comes back as a noLibrary error with a message for the user.
 */
#include "util/runtime_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace tavrin {

const LibraryLoader& systemLibraryLoader() {
    static const LibraryLoader loader{
        .open =
            [](const char* soname, std::string& reason) {
                // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at
                // its first call.
                void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
                if (handle == nullptr) {
                    // dlerror() may return null, which a std::string must not be built from.
                    const char* error = ::dlerror();
                    reason = error != nullptr ? error : "the loader gives no reason";
                }
                return handle;
            },
        .find = [](void* handle, const char* symbol) { return ::dlsym(handle, symbol); },
        .close = [](void* handle) { ::dlclose(handle); },
        .beside = [](const char* soname) -> std::string {
            static const std::filesystem::path folder = [] {
                std::error_code error;
                // The error_code overload does not throw; a failed read gives an empty path, and
                // so no folder.
                return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
            }();
            if (folder.empty()) {
                return {};
            }
            std::string path = (folder / soname).string();
            // Tests existence only, so a copy that is present but unreadable still gets its path
            // returned and then fails to open.
            return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
        },
    };
    return loader;
}

namespace {

Unexpected<Error> missing(std::string message) {
    return unexpected(Error{Error::Code::noLibrary, std::move(message)});
}

std::string besideBinary(const LibraryLoader& loader, const char* soname) {
    // Calling an empty std::function would throw, so a loader without `beside` counts as finding
    // nothing.
    return loader.beside ? loader.beside(soname) : std::string();
}

}  // namespace

Expected<void, Error> openRuntimeLibrary(const RuntimeLibrary& library, std::span<const char* const> symbols,
                                         std::span<void*> addresses, const LibraryLoader& loader) {
    std::string reason;
    // Those it needs first: once loaded, the library's own dependencies on them resolve to these.
    for (const char* companion : library.companions) {
        // A companion that is not beside the binary is no error: the system's loader is left to
        // find it.
        if (const std::string path = besideBinary(loader, companion); !path.empty()) {
            if (loader.open(path.c_str(), reason) == nullptr) {
                return missing(path + " beside tavrin cannot be loaded: " + reason);
            }
        }
    }
    const std::string own = besideBinary(loader, library.soname);
    // A path with a slash makes dlopen skip its search path; a bare soname is searched for.
    void* handle = loader.open(own.empty() ? library.soname : own.c_str(), reason);
    if (handle == nullptr && !own.empty()) {
        return missing(own + " beside tavrin cannot be loaded: " + reason);
    }
    if (handle == nullptr) {
        return missing(std::string(library.soname) + " cannot be loaded (install the Debian package " +
                       library.package + "): " + reason);
    }
    for (std::size_t i = 0; i < symbols.size() && i < addresses.size(); ++i) {
        addresses[i] = loader.find(handle, symbols[i]);
        if (addresses[i] == nullptr) {
            std::string error = std::string(library.soname) + " has no " + symbols[i] +
                                ": the library is older than tavrin needs (install a newer Debian package " +
                                library.package + ")";
            // Addresses already filled in point into the closed library, so callers must not use
            // them after a failure.
            loader.close(handle);
            return missing(std::move(error));
        }
    }
    // The handle is dropped without closing, which keeps the addresses valid.
    return {};
}

}  // namespace tavrin
