// What the static C++ runtime of a newer GCC asks of the C library, for a build against glibc older
// than it (the portable build, scripts/build-portable, against glibc 2.31): libstdc++ was built
// where glibc 2.36 was, and refers to two things that came later. Compiled into other builds as
// nothing.

#include <features.h>

#if !__GLIBC_PREREQ(2, 32)

#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" {

// glibc 2.32 sets it while a process has one thread, so that libstdc++ may skip its atomic
// operations; never set, it makes them always atomic, as every glibc before it did.
char __libc_single_threaded = 0;

// glibc 2.36's, where the system has it; before it, the kernel's random numbers (std::random_device).
std::uint32_t arc4random(void) {
    using Function = std::uint32_t (*)(void);
    static const auto system = reinterpret_cast<Function>(::dlvsym(RTLD_DEFAULT, "arc4random", "GLIBC_2.36"));
    if (system != nullptr) {
        return system();
    }
    // Four bytes come whole once the kernel's pool is ready; only a signal interrupts the wait.
    std::uint32_t value = 0;
    while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value) && errno == EINTR) {
    }
    return value;
}

}  // extern "C"

#endif
