// A real X11 window for the window-owner tests. Opens a window and a pixmap on the X server that
// DISPLAY names, optionally claims a _NET_WM_PID of the caller's choice for the window, prints
// "<window> <pixmap>" once the server has both, and stays connected until it is killed.
//
// usage: tavrin_x11_window [--net-wm-pid PID]

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool claimPid = false;
    std::uint32_t claimedPid = 0;
    if (argc == 3 && std::strcmp(argv[1], "--net-wm-pid") == 0) {
        claimPid = true;
        claimedPid = static_cast<std::uint32_t>(std::stoul(argv[2]));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--net-wm-pid PID]\n", argv[0]);
        return 2;
    }

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "cannot reach the X server\n");
        xcb_disconnect(connection);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;

    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (claimPid) {
        static constexpr char kName[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, sizeof(kName) - 1, kName), nullptr);
        if (atom == nullptr) {
            std::fprintf(stderr, "cannot intern _NET_WM_PID\n");
            return 1;
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                            &claimedPid);
        std::free(atom);
    }
    xcb_map_window(connection, window);

    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root, 8, 8);

    // A round trip: once it is answered, the server has processed everything sent before it.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "the X server refused the window\n");
        return 1;
    }
    std::printf("%u %u\n", window, pixmap);
    std::fflush(stdout);

    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        std::free(event);
    }
    xcb_disconnect(connection);
    return 0;
}
