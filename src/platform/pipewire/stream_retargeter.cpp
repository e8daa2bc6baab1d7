#include "platform/pipewire/stream_retargeter.h"

#include <pipewire/extensions/metadata.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "output/tavrin_logger.h"
#include "platform/pipewire/backend_timeouts.h"

namespace tavrin::pipewire {

void StreamRetargeter::close() {
    if (guardWatch_ != nullptr && loop_ != nullptr) {
        pw_loop_destroy_source(loop_, guardWatch_);
    }
    guardWatch_ = nullptr;
}

void StreamRetargeter::setMetadata(ProxyPtr metadata) {
    if (!metadata) {
        bool pointed = false;
        for (auto& [captureNode, capture] : captures_) {
            pointed = pointed || !capture.retargeted.empty();
            capture.retargeted.clear();
        }
        if (pointed) {
            logger()->error(
                "The session manager has gone; the muted streams are captured by links and may be heard "
                "until it is back");
        }
    }
    metadataHook_.remove();
    targets_.clear();
    before_.clear();
    metadata_ = std::move(metadata);
    if (metadata_) {
        static const pw_metadata_events events = {
            .version = PW_VERSION_METADATA_EVENTS,
            .property = &StreamRetargeter::onProperty,
        };
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata_.get()), metadataHook_.get(),
                                 &events, this);
    }
}

int StreamRetargeter::onProperty(void* data, uint32_t subject, const char* key, const char* type,
                                 const char* value) {
    auto* self = static_cast<StreamRetargeter*>(data);
    if (key == nullptr) {
        self->targets_.erase(subject);  // every key of the subject cleared
        return 0;
    }
    // pactl and pipewire-pulse write target.node (and target.object), settings panels and
    // pw-metadata target.object. Our own writes come back here too, and a cleared key is no move.
    if (std::strcmp(key, "target.object") != 0 && std::strcmp(key, "target.node") != 0) {
        return 0;
    }
    if (value == nullptr) {
        self->targets_[subject].erase(key);
        return 0;
    }
    self->targets_[subject][key] = TargetValue{type != nullptr ? type : "", value};
    self->userRouted(subject, key);
    return 0;
}

void StreamRetargeter::userRouted(std::uint32_t subject, const std::string& key) {
    if (mirror_ == nullptr) {
        return;
    }
    const TargetValue written = targets_[subject][key];
    const std::string& value = written.value;
    for (auto& [captureNode, capture] : captures_) {
        auto stream = capture.retargeted.find(subject);
        if (stream == capture.retargeted.end()) {
            continue;
        }
        auto target = mirror_->nodes.find(capture.target);
        if (target == mirror_->nodes.end() || value == target->second.name ||
            value == target->second.serial || value == std::to_string(capture.target)) {
            continue;  // our own target
        }
        if (!stream->second.moved && !mirror_->isLinked(subject, capture.target)) {
            // Not on our sink yet: the session manager giving a stream that has just appeared the
            // remembered target of its key, not a user's move. It is what we put back at the end.
            before_[subject][key] = written;
            told(guard_.rememberPrevious(subject, key, written.type, value));
            continue;
        }
        capture.retargeted.erase(stream);
        capture.unmovable.insert(subject);
        told(guard_.forget(subject));
        before_.erase(subject);  // what it held before is no longer what the user wants
        logger()->info("A muted stream was sent elsewhere by the user; it plays there and is captured there",
                       {{"pid", mirror_->pidTextOfNode(subject)}, {"target", value}});
        if (changed_) {
            changed_();
        }
    }
}

bool StreamRetargeter::apply(std::uint32_t captureNode, std::uint32_t targetNode,
                             const std::set<std::uint32_t>& streams, const RegistryMirror& mirror) {
    Capture& capture = captures_[captureNode];
    capture.target = targetNode;
    for (auto stream = capture.retargeted.begin(); stream != capture.retargeted.end();) {
        if (streams.count(stream->first) == 0) {
            if (mirror.nodes.count(stream->first) != 0) {
                clear(stream->first);
            }
            stream = capture.retargeted.erase(stream);
        } else {
            ++stream;
        }
    }
    auto target = mirror.nodes.find(targetNode);
    if (!metadata_ || target == mirror.nodes.end() || target->second.name.empty()) {
        return false;
    }
    bool waiting = false;
    for (std::uint32_t stream : streams) {
        auto [entry, added] = capture.retargeted.try_emplace(stream);
        if (added) {
            point(stream, target->second.name);
        }
        // Once moved, a stream is left where it goes: the user may move it on.
        entry->second.moved = entry->second.moved || mirror.isLinked(stream, targetNode);
        waiting = waiting || !entry->second.moved;
    }
    return waiting;
}

void StreamRetargeter::recheck(const RegistryMirror& mirror) {
    for (auto& [captureNode, capture] : captures_) {
        auto target = mirror.nodes.find(capture.target);
        if (target == mirror.nodes.end()) {
            continue;
        }
        for (auto stream = capture.retargeted.begin(); stream != capture.retargeted.end();) {
            Retarget& state = stream->second;
            if (state.moved || mirror.isLinked(stream->first, capture.target)) {
                state.moved = true;
                ++stream;
            } else if (state.nudges < kTimeouts.maxNudges) {
                // The same value again would change nothing the session manager sees: taking the
                // key away and giving it back makes one that missed the target look again.
                ++state.nudges;
                writeTarget(stream->first, nullptr);
                writeTarget(stream->first, target->second.name.c_str());
                ++stream;
            } else {
                clear(stream->first);
                capture.unmovable.insert(stream->first);
                const std::string pid = mirror.pidTextOfNode(stream->first);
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
            clear(stream);
        }
    }
    captures_.erase(capture);
}

void StreamRetargeter::forgetStream(std::uint32_t stream) {
    targets_.erase(stream);
    before_.erase(stream);
    for (auto& [captureNode, capture] : captures_) {
        capture.retargeted.erase(stream);
        capture.unmovable.erase(stream);
    }
}

std::set<std::uint32_t> StreamRetargeter::stranded(std::uint32_t captureNode,
                                                   const RegistryMirror& mirror) const {
    std::set<std::uint32_t> streams;
    auto capture = captures_.find(captureNode);
    if (capture == captures_.end()) {
        return streams;
    }
    for (const auto& [id, state] : capture->second.retargeted) {
        const std::uint32_t stream = id;  // clang before 16 cannot capture a structured binding
        const bool playsSomewhere =
            std::any_of(mirror.links.begin(), mirror.links.end(), [&](const auto& link) {
                return link.second.outputNode == stream && link.second.inputNode != captureNode;
            });
        if (!state.moved && state.nudges > 0 && !playsSomewhere) {
            streams.insert(stream);
        }
    }
    return streams;
}

const std::set<std::uint32_t>& StreamRetargeter::unmovable(std::uint32_t captureNode) const {
    static const std::set<std::uint32_t> none;
    auto capture = captures_.find(captureNode);
    return capture != captures_.end() ? capture->second.unmovable : none;
}

void StreamRetargeter::point(std::uint32_t subject, const std::string& target) {
    // The guard hears of the target before the server does: a target it was not told of could
    // outlive us.
    if (auto result = guard_.remember(subject, target); !result) {
        told(result);
    } else if (guardWatch_ == nullptr && loop_ != nullptr && !guardReported_) {
        guardWatch_ = pw_loop_add_io(loop_, guard_.endWatch(), SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                                     &StreamRetargeter::onGuardEvent, this);
    }
    if (before_.count(subject) == 0) {
        TargetKeys keys = targets_[subject];
        std::erase_if(keys, [&](const auto& key) { return key.second.value == target; });
        for (const auto& [key, previous] : keys) {
            told(guard_.rememberPrevious(subject, key, previous.type, previous.value));
        }
        before_[subject] = std::move(keys);
    }
    writeTarget(subject, target.c_str());
}

void StreamRetargeter::clear(std::uint32_t subject) {
    writeTarget(subject, nullptr);
    told(guard_.forget(subject));
    restore(subject);
}

void StreamRetargeter::restore(std::uint32_t subject) {
    auto before = before_.find(subject);
    if (before == before_.end()) {
        return;
    }
    // Taken away and written again even when it is still there (target.node, which we never touch):
    // the session manager remembers a key's target only when the key changes, and the same value
    // again is no change.
    if (metadata_) {
        auto* metadata = reinterpret_cast<pw_metadata*>(metadata_.get());
        for (const auto& [key, target] : before->second) {
            pw_metadata_set_property(metadata, subject, key.c_str(), nullptr, nullptr);
            pw_metadata_set_property(metadata, subject, key.c_str(),
                                     target.type.empty() ? nullptr : target.type.c_str(),
                                     target.value.c_str());
        }
    }
    before_.erase(before);
}

void StreamRetargeter::writeTarget(std::uint32_t subject, const char* value) {
    if (!metadata_) {
        return;
    }
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_.get()), subject, "target.object",
                             value == nullptr ? nullptr : "Spa:String", value);
}

void StreamRetargeter::onGuardEvent(void* data, int, uint32_t) {
    // The guard process has ended (the guard never writes: its socket stirs only then too).
    auto* self = static_cast<StreamRetargeter*>(data);
    self->close();
    self->guardFailed("the guard process " + self->guard_.collect());
}

void StreamRetargeter::told(const Expected<void, std::string>& result) {
    if (!result) {
        guardFailed(result.error());
    }
}

void StreamRetargeter::guardFailed(const std::string& reason) {
    if (guardReported_) {
        return;
    }
    guardReported_ = true;
    logger()->error(
        "The stream target guard is not running; if tavrin is killed, its stream targets stay in the session "
        "manager's metadata",
        {{"reason", reason}});
}

}  // namespace tavrin::pipewire
