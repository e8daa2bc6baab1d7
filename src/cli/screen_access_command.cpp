/*
 * Asks the display services one yes-or-no question per entry point, and emit() derives both the
 * printed JSON and the exit status from the answer, so they always agree.
 */
#include "cli/screen_access_command.h"

#include <ostream>

namespace tavrin::ScreenAccessCommand {

namespace {

int emit(bool granted, std::ostream& out) {
    out << (granted ? "{\"granted\":true}\n" : "{\"granted\":false}\n") << std::flush;
    return granted ? 0 : 1;
}

}  // namespace

int check(DisplayServices& display, std::ostream& out) {
    return emit(display.preflightScreenCaptureAccess(), out);
}

int request(DisplayServices& display, std::ostream& out) {
    return emit(display.requestScreenCaptureAccess(), out);
}

}  // namespace tavrin::ScreenAccessCommand
