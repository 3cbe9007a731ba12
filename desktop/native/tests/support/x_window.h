// What the desktop tests ask of an X window directly: Xlib's macros clash with GoogleTest's
// names, so it stays in this file.
#pragma once

#include <utility>
#include <vector>

namespace quenvor::desktop {

// Sends the window manager's close request (WM_DELETE_WINDOW), as the close button of a title
// bar does. False when the display cannot be opened.
bool request_window_close(unsigned long window);

// The sizes (width, height) of the icons in the window's _NET_WM_ICON, in stored order.
std::vector<std::pair<unsigned long, unsigned long>> window_icon_sizes(unsigned long window);

}  // namespace quenvor::desktop
