// The stderr envelope fed text from anywhere (names and messages from other programs): the first
// byte picks the kind of line, the records give the message and the context's keys and values,
// or a metadata payload's device name and UID. Every line must be exactly one line of valid JSON,
// and valid UTF-8 must come out as it went in.

#include "fuzz_support.h"
#include "output/audio_stream_metadata.h"
#include "output/tavrin_logger.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    auto parts = fuzz::records(data + 1, size - 1);
    static fuzz::MemoryFile output("tavrin-fuzz-envelope");
    StderrJSONLogger logger(output.fd());

    static constexpr MessageType kLevels[] = {MessageType::info, MessageType::error, MessageType::debug};
    if (selector % 4 == 3) {
        AudioStreamMetadata metadata;
        metadata.sampleRate = static_cast<double>(size) * 0.5;
        metadata.channelsPerFrame = selector;
        metadata.bitsPerChannel = 16;
        metadata.captureMode = "audio";
        metadata.encoding = "pcm_s16le";
        metadata.deviceName = parts[0];
        if (parts.size() > 1) {
            metadata.deviceUID = parts[1];
        }
        logger.writeMessage(MessageType::metadata, metadata);
        const Json line = fuzz::parseOneJsonLine(output.take());
        if (line.at("message_type") != "metadata") {
            fuzz::fail("wrong message type");
        }
        if (fuzz::isValidUtf8(parts[0]) && line.at("data").at("device_name") != parts[0]) {
            fuzz::fail("device name changed", parts[0]);
        }
        return 0;
    }

    const MessageType level = kLevels[selector % 4];
    const std::string& message = parts[0];
    std::optional<LogContext> context;
    if (selector & 4) {
        context.emplace();
        for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
            context->emplace_back(parts[i], parts[i + 1]);
        }
    }
    logger.log(level, message, context ? &*context : nullptr);
    const Json line = fuzz::parseOneJsonLine(output.take());
    if (line.at("message_type") != std::string(wireText(level))) {
        fuzz::fail("wrong message type");
    }
    const Json& payload = line.at("data");
    if (fuzz::isValidUtf8(message) && payload.at("message") != message) {
        fuzz::fail("message changed", message);
    }
    if (payload.contains("context") != context.has_value()) {
        fuzz::fail("context present or absent against the call");
    }
    if (context) {
        for (const auto& [key, value] : payload.at("context").items()) {
            if (!value.is_string()) {
                fuzz::fail("a context value that is no string", key);
            }
        }
    }
    return 0;
}
