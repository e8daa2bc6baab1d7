#pragma once

// PipeWire's echo cancellers are SPA plugins (aec/libspa-aec-webrtc.so under the SPA plugin folder),
// opened at run time like the other libraries. Their interface is declared here rather than taken
// from spa/interfaces/audio/aec.h, which older SPA headers (the portable build's) do not have: the
// layout is the plugin's ABI, the same from PipeWire 0.3.58 to 1.x (later versions only add methods
// at the end of the table), and a unit test holds it to the header where one is installed.

#include <spa/param/audio/raw.h>
#include <spa/support/log.h>
#include <spa/support/plugin.h>
#include <spa/utils/dict.h>
#include <spa/utils/hook.h>

#include <cstdint>

#include "util/runtime_library.h"

// The one function a SPA plugin exports: its factories, one per index.
extern "C" int spa_handle_factory_enum(const struct spa_handle_factory** factory, uint32_t* index);

namespace tavrin {

// SPA_TYPE_INTERFACE_AUDIO_AEC
inline constexpr const char* kSpaAudioAecInterface = "Spa:Pointer:Interface:Audio:AEC";

// struct spa_audio_aec
struct SpaAudioAec {
    struct spa_interface iface;
    const char* name;
    const struct spa_dict* info;
    const char* latency;  // the block it runs, as "480/48000" (frames at a rate); may be null
};

// struct spa_audio_aec_methods, up to version 1 (activate and deactivate came with it).
struct SpaAudioAecMethods {
    uint32_t version;
    int (*add_listener)(void* object, struct spa_hook* listener, const void* events, void* data);
    int (*init)(void* object, const struct spa_dict* args, const struct spa_audio_info_raw* info);
    int (*run)(void* object, const float* rec[], const float* play[], float* out[], uint32_t n_samples);
    int (*set_props)(void* object, const struct spa_dict* args);
    int (*activate)(void* object);
    int (*deactivate)(void* object);
};

#define TAVRIN_SPA_PLUGIN_FUNCTIONS(X) X(spa_handle_factory_enum)

TAVRIN_RUNTIME_TABLE(SpaPlugin, TAVRIN_SPA_PLUGIN_FUNCTIONS);

}  // namespace tavrin
