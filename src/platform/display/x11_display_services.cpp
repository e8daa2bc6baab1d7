#include "platform/display/x11_display_services.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "output/tavrin_logger.h"
#include "platform/display/xcb_library.h"

namespace tavrin {

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { libxcb().xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct ReplyFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyFree>;

// Whether a display library could be loaded; says why not.
bool available(const Expected<void, Error>& loaded) {
    if (!loaded) {
        logger()->error("Cannot load a display library", {{"error", loaded.error().message}});
    }
    return loaded.hasValue();
}

// The X server that DISPLAY names, or null when it cannot be reached. libxcb reports nothing itself.
Connection connectToServer() {
    if (!available(loadLibxcb())) {
        return nullptr;
    }
    Connection connection(libxcb().xcb_connect(nullptr, nullptr));
    if (libxcb().xcb_connection_has_error(connection.get()) != 0) {
        return nullptr;
    }
    return connection;
}

// Waits for the reply to one request; an X error gives null.
template <typename T, typename Cookie>
Reply<T> await(xcb_connection_t* connection, T* (*replyOf)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
               Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<T> reply(replyOf(connection, cookie, &error));
    std::free(error);
    return reply;
}

bool windowExists(xcb_connection_t* connection, xcb_window_t window) {
    return await(connection, libxcb().xcb_get_window_attributes_reply,
                 libxcb().xcb_get_window_attributes(connection, window)) != nullptr;
}

// The PID of the window's client as the X server recorded it when the client connected. The server
// only knows it for local clients, and answers for any resource ID of a live client, so the window
// must be known to exist.
std::optional<std::uint32_t> serverRecordedPid(xcb_connection_t* connection, xcb_window_t window) {
    if (!available(loadLibxcbRes())) {
        return std::nullopt;
    }
    const xcb_query_extension_reply_t* extension =
        libxcb().xcb_get_extension_data(connection, libxcbRes().xcb_res_id);
    if (extension == nullptr || extension->present == 0) {
        return std::nullopt;
    }
    // Client IDs came with X-Resource 1.2.
    const auto version = await(connection, libxcbRes().xcb_res_query_version_reply,
                               libxcbRes().xcb_res_query_version(connection, 1, 2));
    if (!version || version->server_major < 1 || (version->server_major == 1 && version->server_minor < 2)) {
        return std::nullopt;
    }
    const xcb_res_client_id_spec_t query{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const auto ids = await(connection, libxcbRes().xcb_res_query_client_ids_reply,
                           libxcbRes().xcb_res_query_client_ids(connection, 1, &query));
    if (!ids) {
        return std::nullopt;
    }
    for (auto it = libxcbRes().xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
         libxcbRes().xcb_res_client_id_value_next(&it)) {
        const auto& [clientId, valueBytes] = *it.data;
        if ((clientId.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            valueBytes >= sizeof(std::uint32_t)) {
            return *libxcbRes().xcb_res_client_id_value_value(it.data);
        }
    }
    return std::nullopt;
}

// The PID the window's client wrote into the window's _NET_WM_PID property; any client may write it.
std::optional<std::uint32_t> claimedPid(xcb_connection_t* connection, xcb_window_t window) {
    static constexpr char kName[] = "_NET_WM_PID";
    const auto atom = await(connection, libxcb().xcb_intern_atom_reply,
                            libxcb().xcb_intern_atom(connection, 1, sizeof(kName) - 1, kName));
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const auto property =
        await(connection, libxcb().xcb_get_property_reply,
              libxcb().xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1));
    if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32 ||
        libxcb().xcb_get_property_value_length(property.get()) < static_cast<int>(sizeof(std::uint32_t))) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    std::memcpy(&pid, libxcb().xcb_get_property_value(property.get()), sizeof pid);
    return pid;
}

std::vector<std::int64_t> ownerPids(xcb_window_t window) {
    const Connection connection = connectToServer();
    if (!connection || !windowExists(connection.get(), window)) {
        return {};
    }
    std::vector<std::int64_t> pids;
    for (const auto pid :
         {serverRecordedPid(connection.get(), window), claimedPid(connection.get(), window)}) {
        if (pid) {
            pids.push_back(*pid);
        }
    }
    return pids;
}

// Runs `work` on a thread of its own and waits at most `timeout` for its answer. An X server that
// accepts the connection but never answers would block libxcb for good; past the deadline that thread
// is left behind, blocked in a read, and ends with the process.
template <typename T>
std::optional<T> answerWithin(std::chrono::milliseconds timeout, std::function<T()> work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto answer = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (answer.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return answer.get();
}

}  // namespace

X11DisplayServices::X11DisplayServices(std::chrono::milliseconds timeout) : timeout_(timeout) {}

bool X11DisplayServices::preflightScreenCaptureAccess() {
    return answerWithin<bool>(timeout_, [] { return connectToServer() != nullptr; }).value_or(false);
}

bool X11DisplayServices::requestScreenCaptureAccess() {
    // There is no prompt to show: the answer is the same as the silent check.
    return preflightScreenCaptureAccess();
}

std::vector<std::int64_t> X11DisplayServices::windowOwnerPids(std::uint32_t windowId) {
    return answerWithin<std::vector<std::int64_t>>(timeout_, [windowId] { return ownerPids(windowId); })
        .value_or(std::vector<std::int64_t>{});
}

}  // namespace tavrin
