#pragma once

// speexdsp's echo canceller, opened at run time (libspeexdsp.so.1, the package
// libspeexdsp1 that PulseAudio itself depends on). The few functions and the request used are declared
// here as the library's own header declares them (a C API, stable since speexdsp 1.2): the build
// needs no speexdsp headers, which the portable build's older sysroot does not have.

#include <cstdint>

#include "util/runtime_library.h"

extern "C" {
typedef int16_t spx_int16_t;
typedef struct SpeexEchoState_ SpeexEchoState;

SpeexEchoState* speex_echo_state_init(int frame_size, int filter_length);
void speex_echo_state_destroy(SpeexEchoState* st);
void speex_echo_cancellation(SpeexEchoState* st, const spx_int16_t* rec, const spx_int16_t* play,
                             spx_int16_t* out);
void speex_echo_state_reset(SpeexEchoState* st);
int speex_echo_ctl(SpeexEchoState* st, int request, void* ptr);
}

namespace tavrin {

// SPEEX_ECHO_SET_SAMPLING_RATE, the request of speex_echo_ctl that is used.
inline constexpr int kSpeexEchoSetSamplingRate = 24;

#define TAVRIN_LIBSPEEXDSP_FUNCTIONS(X) \
    X(speex_echo_state_init)            \
    X(speex_echo_state_destroy)         \
    X(speex_echo_cancellation)          \
    X(speex_echo_state_reset)           \
    X(speex_echo_ctl)

TAVRIN_RUNTIME_TABLE(Libspeexdsp, TAVRIN_LIBSPEEXDSP_FUNCTIONS);

inline constexpr RuntimeLibrary kLibspeexdsp{"libspeexdsp.so.1", "libspeexdsp1"};

}  // namespace tavrin
