/*
 * Builds the command line for a bubblewrap sandbox in which chosen libraries cannot be loaded.
 * libraryFile asks the test process's own dynamic loader where a soname lives; hidingUnavailable
 * uses the answer to tell whether a run can be made, and withoutLibraries uses it again to cover
 * that file. Ask hidingUnavailable first, since withoutLibraries passes over a soname it cannot
 * resolve. Once the sandbox runs, programOf finds the program in it through /proc.
 */
#include "support/missing_libraries.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/process_tree.h"
#include "support/sandbox.h"

namespace tavrin::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBwrap = "/usr/bin/bwrap";

}  // namespace

std::optional<std::string> libraryFile(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    link_map* map = nullptr;
    std::optional<std::string> file;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        std::error_code error;
        // The loader often reports a versioned symlink, while the cover has to lie on the file
        // behind it. A path that does not resolve counts as no file.
        const fs::path resolved = fs::canonical(map->l_name, error);
        if (!error) {
            file = resolved.string();
        }
    }
    ::dlclose(handle);
    return file;
}

std::optional<std::string> hidingUnavailable(const HiddenLibraries& hidden) {
    if (::access(kBwrap, X_OK) != 0) {
        return std::string("no bubblewrap (") + kBwrap + "): scripts/install-deps --tests installs it";
    }
    for (const std::string& soname : hidden.sonames) {
        if (!libraryFile(soname)) {
            return soname + " is not installed here, so it cannot be hidden";
        }
    }
    return std::nullopt;
}

std::string bubblewrapProgram() {
    return kBwrap;
}

std::vector<std::string> withoutLibraries(const HiddenLibraries& hidden, const std::string& program,
                                          const std::vector<std::string>& arguments) {
    // bwrap applies these in order: a folder bound before the tmpfs on /tmp would vanish under it
    // if it lies there, and the covers need /usr in place first.
    std::vector<std::string> all = {
        "--ro-bind", "/usr",      "/usr",   "--symlink",        "usr/lib", "/lib",
        "--symlink", "usr/lib64", "/lib64", "--symlink",        "usr/bin", "/bin",
        "--ro-bind", "/etc",      "/etc",   "--proc",           "/proc",   "--dev",
        "/dev",      "--tmpfs",   "/tmp",   "--die-with-parent"};
    const std::string programFolder = fs::path(program).parent_path().string();
    all.insert(all.end(), {"--ro-bind", programFolder, programFolder});
    for (const std::string& folder : hidden.folders) {
        all.insert(all.end(), {"--bind", folder, folder});
    }
    for (const std::string& soname : hidden.sonames) {
        if (const auto file = libraryFile(soname)) {
            // The name is still found, but reading it gives no ELF header, so loading fails.
            all.insert(all.end(), {"--ro-bind", "/dev/null", *file});
        }
    }
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::optional<pid_t> programOf(pid_t bwrap) {
    const std::vector<pid_t> children = childrenOf(bwrap);
    return children.empty() ? std::nullopt : std::optional<pid_t>(children.front());
}

}  // namespace tavrin::testing
