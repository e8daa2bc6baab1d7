/*
 * Backs AudioString with one heap node that holds the text and an atomic count of the handles
 * sharing it. Copying a handle adds one, destroying it takes one away, and the handle that brings
 * the count to zero deletes the node.
 */
#include "core/audio_hardware.h"

#include <atomic>
#include <memory>

namespace tavrin::hal {

struct AudioString::Node {
    explicit Node(std::string_view t) : text(t) {}
    std::atomic<std::uint32_t> references{1};
    const std::string text;
};

AudioString::AudioString(std::string_view text) : node_(std::make_unique<Node>(text).release()) {}

AudioString::AudioString(const AudioString& other) : node_(other.node_) {
    if (node_ != nullptr) {
        // Relaxed order is enough because the source handle already keeps the node alive.
        node_->references.fetch_add(1, std::memory_order_relaxed);
    }
}

AudioString::AudioString(AudioString&& other) noexcept : node_(other.node_) {
    other.node_ = nullptr;
}

// The by-value parameter leaves with the old node and releases it, so self-assignment works too.
AudioString& AudioString::operator=(AudioString other) noexcept {
    std::swap(node_, other.node_);
    return *this;
}

AudioString::~AudioString() {
    // fetch_sub returns the count before the subtraction, so 1 marks the last handle.
    // Acquire-release makes the other handles' last uses happen before the delete.
    if (node_ != nullptr && node_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::unique_ptr<Node> last(node_);
    }
}

std::string_view AudioString::view() const {
    return node_ != nullptr ? std::string_view(node_->text) : "";
}

}  // namespace tavrin::hal
