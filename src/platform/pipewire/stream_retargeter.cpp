#include "platform/pipewire/stream_retargeter.h"

#include <pipewire/extensions/metadata.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/pipewire/backend_timeouts.h"
#include "util/tavrin_logger.h"

namespace tavrin::pipewire {

namespace {

bool isNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool StreamRetargeter::apply(std::uint32_t captureNode, const std::set<std::uint32_t>& streams,
                             const RegistryMirror& mirror) {
    Capture& capture = captures_[captureNode];
    for (auto stream = capture.retargeted.begin(); stream != capture.retargeted.end();) {
        if (streams.count(stream->first) == 0) {
            if (mirror.nodes.count(stream->first) != 0) {
                setTarget(stream->first, nullptr);
            }
            stream = capture.retargeted.erase(stream);
        } else {
            ++stream;
        }
    }
    auto target = mirror.nodes.find(captureNode);
    bool waiting = false;
    for (std::uint32_t stream : streams) {
        auto [entry, added] = capture.retargeted.try_emplace(stream);
        if (added && target != mirror.nodes.end()) {
            setTarget(stream, target->second.serial.c_str());
        }
        // Once moved, a stream is left where it goes: the user may move it on.
        entry->second.moved = entry->second.moved || mirror.isLinked(stream, captureNode);
        waiting = waiting || !entry->second.moved;
    }
    return waiting;
}

void StreamRetargeter::recheck(const RegistryMirror& mirror) {
    for (auto& [captureNode, capture] : captures_) {
        auto target = mirror.nodes.find(captureNode);
        if (target == mirror.nodes.end()) {
            continue;
        }
        const MirrorNode& node = target->second;
        for (auto stream = capture.retargeted.begin(); stream != capture.retargeted.end();) {
            Retarget& state = stream->second;
            if (state.moved || mirror.isLinked(stream->first, captureNode)) {
                state.moved = true;
                ++stream;
            } else if (state.nudges < kTimeouts.maxNudges) {
                // Both forms name the same node, so a session manager that already moved the
                // stream leaves it there; the change makes one that missed the target look again.
                ++state.nudges;
                state.byName = !state.byName && !node.name.empty();
                setTarget(stream->first, state.byName ? node.name.c_str() : node.serial.c_str());
                ++stream;
            } else {
                setTarget(stream->first, nullptr);
                capture.unmovable.insert(stream->first);
                std::string pid = "unknown";
                if (auto streamNode = mirror.nodes.find(stream->first); streamNode != mirror.nodes.end()) {
                    if (auto owner = mirror.pidOfNode(streamNode->second)) {
                        pid = std::to_string(*owner);
                    }
                }
                logger()->error(
                    "The session manager did not move a stream to the capture; it is captured unmuted",
                    {{"pid", pid}});
                stream = capture.retargeted.erase(stream);
            }
        }
    }
}

void StreamRetargeter::release(std::uint32_t captureNode, const RegistryMirror& mirror) {
    auto capture = captures_.find(captureNode);
    if (capture == captures_.end()) {
        return;
    }
    for (const auto& [stream, state] : capture->second.retargeted) {
        if (mirror.nodes.count(stream) != 0) {
            setTarget(stream, nullptr);
        }
    }
    captures_.erase(capture);
}

void StreamRetargeter::forgetStream(std::uint32_t stream) {
    for (auto& [captureNode, capture] : captures_) {
        capture.retargeted.erase(stream);
        capture.unmovable.erase(stream);
    }
}

const std::set<std::uint32_t>& StreamRetargeter::unmovable(std::uint32_t captureNode) const {
    static const std::set<std::uint32_t> none;
    auto capture = captures_.find(captureNode);
    return capture != captures_.end() ? capture->second.unmovable : none;
}

void StreamRetargeter::setTarget(std::uint32_t subject, const char* value) {
    if (!metadata_) {
        return;
    }
    if (value != nullptr) {
        guard_.remember(subject, value);
    }
    const bool serial = value != nullptr && isNumber(value);
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_.get()), subject, "target.object",
                             value == nullptr ? nullptr
                             : serial         ? "Spa:Id"
                                              : "Spa:String",
                             value);
    if (value == nullptr) {
        guard_.forget(subject);
    }
}

}  // namespace tavrin::pipewire
