#include "support/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quenvor::desktop {

bool request_window_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

std::vector<std::pair<unsigned long, unsigned long>> window_icon_sizes(unsigned long window) {
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return sizes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 24,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // 32-bit items arrive as longs: width, height, then width × height pixels, per icon.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      const unsigned long w = items[i], h = items[i + 1];
      sizes.emplace_back(w, h);
      i += 2 + w * h;
    }
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return sizes;
}

}  // namespace quenvor::desktop
