// What the desktop's process tests and bench/desktop ask of the X display directly: find the
// program's window, see it mapped, close it as a title bar does or destroy it from outside,
// read its icons and pixels.
// Xlib's macros (Status, None, Bool) clash with the core's and GoogleTest's names, so they stay
// in x_window.cpp.
//
// Thread safety: one thread at a time (one display connection, opened once for the program's
// life). Errors: a display that cannot be opened makes every call fail (false, nothing, empty);
// X errors of requests on windows that have gone are ignored.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenvor::desktop {

// One pixel of a window, 8 bits a channel.
struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// Opens $DISPLAY once for the program's life (the calls below do so when needed); false when
// it cannot.
bool open_display();

// The top-level window named `title` whose _NET_WM_PID is `pid`; nothing when there is none.
std::optional<unsigned long> window_of(pid_t pid, const char* title);

// The window's title as the window manager reads it (_NET_WM_NAME, UTF-8); nothing when it has
// none.
std::optional<std::string> window_name(unsigned long window);

// The window is mapped and viewable.
bool viewable(unsigned long window);

// Sends the window manager's close request (WM_DELETE_WINDOW), as the close button of a title
// bar does.
bool request_window_close(unsigned long window);

// Destroys the window from outside the program (XDestroyWindow), as `xdotool windowclose`, a
// crashing compositor or a session tool may do.
bool destroy_window(unsigned long window);

// The colours of the column x of the window from row y0 to row y1 (inclusive), as drawn now.
std::vector<Rgb> column(unsigned long window, int x, int y0, int y1);

// The sizes (width, height) of the icons in the window's _NET_WM_ICON, in stored order.
std::vector<std::pair<unsigned long, unsigned long>> window_icon_sizes(unsigned long window);

}  // namespace quenvor::desktop
