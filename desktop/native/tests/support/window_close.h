// Sends the window manager's close request (WM_DELETE_WINDOW) to an X window, as the close
// button of a title bar does. Kept apart: Xlib's macros clash with GoogleTest's names.
#pragma once

namespace quenvor::desktop {

// False when the display cannot be opened.
bool request_window_close(unsigned long window);

}  // namespace quenvor::desktop
