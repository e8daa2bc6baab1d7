// Preloaded into xdg-desktop-portal-wlr by the Wayland tests. A compositor without a GPU (sway on
// its headless backend, rendering with pixman) describes each screen copy with shared-memory
// buffers only, and xdg-desktop-portal-wlr 0.7 refuses to start a cast unless a DMA-BUF format was
// described too. This shim adds that description, XRGB8888 at the copy's size, just before the
// compositor says it has described everything; the portal conversation is otherwise untouched.

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

struct wl_proxy;

extern "C" const char* wl_proxy_get_class(wl_proxy* proxy);

namespace {

// zwlr_screencopy_frame_v1's events, version 3, in protocol order.
struct FrameListener {
    void (*buffer)(void*, void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*flags)(void*, void*, std::uint32_t);
    void (*ready)(void*, void*, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*failed)(void*, void*);
    void (*damage)(void*, void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*linuxDmabuf)(void*, void*, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*bufferDone)(void*, void*);
};

constexpr std::uint32_t kXrgb8888 = 0x34325258;  // 'XR24'

// The portal runs its Wayland connection on one thread and copies one frame at a time.
const FrameListener* portalListener = nullptr;
std::uint32_t frameWidth = 0;
std::uint32_t frameHeight = 0;
bool describedDmabuf = false;

void buffer(void* data, void* frame, std::uint32_t format, std::uint32_t width, std::uint32_t height,
            std::uint32_t stride) {
    frameWidth = width;
    frameHeight = height;
    describedDmabuf = false;
    portalListener->buffer(data, frame, format, width, height, stride);
}
void flags(void* data, void* frame, std::uint32_t value) {
    portalListener->flags(data, frame, value);
}
void ready(void* data, void* frame, std::uint32_t high, std::uint32_t low, std::uint32_t nanoseconds) {
    portalListener->ready(data, frame, high, low, nanoseconds);
}
void failed(void* data, void* frame) {
    portalListener->failed(data, frame);
}
void damage(void* data, void* frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
            std::uint32_t height) {
    portalListener->damage(data, frame, x, y, width, height);
}
void linuxDmabuf(void* data, void* frame, std::uint32_t format, std::uint32_t width, std::uint32_t height) {
    describedDmabuf = true;
    portalListener->linuxDmabuf(data, frame, format, width, height);
}
void bufferDone(void* data, void* frame) {
    if (!describedDmabuf) {
        portalListener->linuxDmabuf(data, frame, kXrgb8888, frameWidth, frameHeight);
    }
    portalListener->bufferDone(data, frame);
}

const FrameListener kShimListener{buffer, flags, ready, failed, damage, linuxDmabuf, bufferDone};

}  // namespace

extern "C" int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data) {
    using AddListener = int (*)(wl_proxy*, void (**)(void), void*);
    static const auto next = reinterpret_cast<AddListener>(::dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
    if (std::strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        portalListener = reinterpret_cast<const FrameListener*>(implementation);
        return next(proxy, reinterpret_cast<void (**)(void)>(const_cast<FrameListener*>(&kShimListener)),
                    data);
    }
    return next(proxy, implementation, data);
}
