/*
 * Maps the audio format record to a JSON object that keeps insertion order, so the sequence of
 * assignments here is the key order the host reads.
 */
#include "output/audio_stream_metadata.h"

#include <string>

#include "output/host_texts.h"

namespace tavrin {

Json AudioStreamMetadata::toJson() const {
    Json json = Json::object();
    json["sample_rate"] = sampleRate;
    json["channels_per_frame"] = channelsPerFrame;
    json["bits_per_channel"] = bitsPerChannel;
    json["is_float"] = isFloat;
    json["capture_mode"] = captureMode;
    if (deviceName) {
        json["device_name"] = *deviceName;
    }
    if (deviceUID) {
        json["device_uid"] = *deviceUID;
    }
    json["encoding"] = encoding;
    if (!channelTracks.empty()) {
        json["channel_tracks"] = channelTracks;
    }
    if (echoCancel) {
        // The constant is a string_view, so it is copied to a std::string to index the object.
        json[std::string(texts::kEchoCancelKey)] = *echoCancel;
    }
    return json;
}

}  // namespace tavrin
