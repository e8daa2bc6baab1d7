#pragma once

// libsoxr, opened when the first converter is made instead of linked: a capture at the graph's own
// rate (the default) converts nothing, and the library with the OpenMP runtime it needs would be
// mapped into every run (about 0.4 MB resident) for nothing. The converter calls it through the
// table below, `RuntimeTable<Libsoxr>::get().soxr_process(...)`, once its load has succeeded.

#include <soxr.h>

#include "util/runtime_library.h"

namespace tavrin {

// Every libsoxr function the converter calls.
#define TAVRIN_LIBSOXR_FUNCTIONS(X) \
    X(soxr_create)                  \
    X(soxr_delete)                  \
    X(soxr_io_spec)                 \
    X(soxr_process)                 \
    X(soxr_quality_spec)            \
    X(soxr_runtime_spec)

TAVRIN_RUNTIME_TABLE(Libsoxr, TAVRIN_LIBSOXR_FUNCTIONS);

// The portable packages ship libsoxr with the OpenMP runtime it links beside the binary.
inline constexpr const char* kLibsoxrCompanions[] = {"libgomp.so.1"};
inline constexpr RuntimeLibrary kLibsoxr{"libsoxr.so.0", "libsoxr0", kLibsoxrCompanions};

}  // namespace tavrin
