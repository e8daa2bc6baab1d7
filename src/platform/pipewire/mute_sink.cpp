#include "platform/pipewire/mute_sink.h"

#include <spa/utils/result.h>

#include <cerrno>

namespace tavrin::pipewire {

bool MuteSink::create(pw_core* core, const std::string& name) {
    destroy();
    name_ = name;
    failed_ = false;
    failure_.clear();
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT("factory.name", "support.null-audio-sink"),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, name_.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_DESCRIPTION, "Tavrin: applications muted while captured"),
        SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Sink"),
        SPA_DICT_ITEM_INIT("audio.position", "[ FL FR ]"),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_VIRTUAL, "true"),
        // The session manager keeps a virtual sink's volume under the first of these keys it
        // finds; with our own application name that is one entry for every run, not one per name.
        SPA_DICT_ITEM_INIT(PW_KEY_APP_NAME, "tavrin"),
        // Below every real device, whose priorities are positive: never chosen as the default.
        SPA_DICT_ITEM_INIT(PW_KEY_PRIORITY_SESSION, "-1"),
        // A real device drives the graph whenever the capture joins both.
        SPA_DICT_ITEM_INIT(PW_KEY_PRIORITY_DRIVER, "1"),
        SPA_DICT_ITEM_INIT("session.suspend-timeout-seconds", "0"),
        SPA_DICT_ITEM_INIT("monitor.channel-volumes", "false"),
        // The sink belongs to our connection: it goes when we do, even by SIGKILL.
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    proxy_.reset(static_cast<pw_proxy*>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &dict, 0)));
    if (!proxy_) {
        failed_ = true;
        failure_ = spa_strerror(-errno);
        return false;
    }
    static const pw_proxy_events events = {
        .version = PW_VERSION_PROXY_EVENTS,
        .removed = &MuteSink::onRemoved,
        .error = &MuteSink::onError,
    };
    libpipewire().pw_proxy_add_listener(proxy_.get(), hook_.get(), &events, this);
    return true;
}

void MuteSink::destroy() {
    hook_.remove();
    proxy_.reset();
}

void MuteSink::onError(void* data, int, int res, const char* message) {
    auto* self = static_cast<MuteSink*>(data);
    self->failed_ = true;
    self->failure_ = message != nullptr && *message != '\0' ? message : spa_strerror(res);
}

void MuteSink::onRemoved(void* data) {
    auto* self = static_cast<MuteSink*>(data);
    self->failed_ = true;
    self->failure_ = "the audio server removed it";
}

}  // namespace tavrin::pipewire
