#include "output/audio_stream_metadata.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// GCC 14 at -O2 and above reports -Warray-bounds inside nlohmann::json's operator== when a value
// is compared with a string literal: a false positive in the library's code, silenced here only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

TEST(AudioStreamMetadataTest, SerialisesKeysInOrderWithoutAbsentDeviceKeys) {
    const AudioStreamMetadata floatStereo{48000.0,      2,          32, true, "audio", std::nullopt,
                                          std::nullopt, "pcm_f32le"};
    EXPECT_EQ(floatStereo.toJson().dump(),
              R"({"sample_rate":48000.0,"channels_per_frame":2,"bits_per_channel":32,"is_float":true,)"
              R"("capture_mode":"audio","encoding":"pcm_f32le"})");

    const AudioStreamMetadata named{16000.0, 1, 16, false, "audio", "Speakers", std::nullopt, "pcm_s16le"};
    const Json json = named.toJson();
    EXPECT_EQ(json["device_name"], "Speakers");
    EXPECT_FALSE(json.contains("device_uid"));
    EXPECT_EQ(json["is_float"], false);
}

// The tracks, then the echo canceller that ran on the microphone: each only when given.
TEST(AudioStreamMetadataTest, TheChannelTracksAndTheEchoCancellerComeLastAndOnlyWhenGiven) {
    AudioStreamMetadata both{16000.0,          2,          16, false, "audio_and_microphone", "Headset",
                             "alsa_input.usb", "pcm_s16le"};
    both.channelTracks = {"system", "microphone"};
    EXPECT_EQ(
        both.toJson().dump(),
        R"({"sample_rate":16000.0,"channels_per_frame":2,"bits_per_channel":16,"is_float":false,)"
        R"("capture_mode":"audio_and_microphone","device_name":"Headset","device_uid":"alsa_input.usb",)"
        R"("encoding":"pcm_s16le","channel_tracks":["system","microphone"]})");
    both.echoCancel = "webrtc";
    EXPECT_EQ(both.toJson().dump().substr(both.toJson().dump().find("\"channel_tracks\"")),
              R"("channel_tracks":["system","microphone"],"echo_cancel":"webrtc"})");
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace tavrin
