// What bench/desktop asks of the X display directly. Xlib's macros (Status, None, Bool) clash
// with the core's names, so they stay in desktop_x.cpp.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace bench_x {

// One pixel of a window, 8 bits a channel.
struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// Opens $DISPLAY once for the program's life; false when it cannot.
bool open_display();

// The top-level window named `title` whose _NET_WM_PID is `pid`; nothing when there is none.
std::optional<unsigned long> window_of(pid_t pid, const char* title);

// The window is mapped and viewable.
bool viewable(unsigned long window);

// Sends WM_DELETE_WINDOW, as a title bar's close button does.
bool request_close(unsigned long window);

// The colours of the column x of the window from row y0 to row y1 (inclusive), as drawn now.
std::vector<Rgb> column(unsigned long window, int x, int y0, int y1);

}  // namespace bench_x
