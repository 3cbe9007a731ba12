/*
 * Answers the desktop tests' questions about X windows over one Xlib display connection, which
 * open_display opens on first use and every function then shares. The first successful open also
 * installs an error handler that swallows X errors, so requests on windows that have gone return
 * failure values instead of ending the test. window_of walks the root window's direct children and
 * checks each with has_pid and has_title. The other functions read a given window's properties,
 * attributes or pixels, or send it a close message or a destroy request, syncing the latter two.
 */
#include "support/x_window.h"

#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quenvor::desktop {

namespace {

// Null until open_display succeeds, and never closed afterwards.
Display* display = nullptr;

// Errors of requests on windows that have gone are expected; they must not end the program.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool has_pid(Window window, pid_t pid) {
  // With only_if_exists set, an atom that no client has interned comes back as 0, and then no
  // window can carry the property.
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool match = false;
  // Asks for one 32-bit CARDINAL item; a property of another type or format gives no match.
  if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    // Xlib hands back 32-bit items as an array of long, whatever size the server uses, hence the
    // unsigned long read.
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data != nullptr) XFree(data);
  return match;
}

bool has_title(Window window, const char* title) {
  char* name = nullptr;
  bool match = false;
  // Compares WM_NAME byte for byte; a window without a name never matches.
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    match = std::strcmp(name, title) == 0;
  }
  if (name != nullptr) XFree(name);
  return match;
}

}  // namespace

bool open_display() {
  // Later calls reuse the one connection, so the error handler is installed only once.
  if (display != nullptr) return true;
  display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XSetErrorHandler(ignore_errors);
  return true;
}

std::optional<unsigned long> window_of(pid_t pid, const char* title) {
  if (!open_display()) return std::nullopt;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Only the root's direct children are checked, and the loop stops at the first one that has both
  // the PID and the title.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
    return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (has_pid(children[i], pid) && has_title(children[i], title)) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<std::string> window_name(unsigned long window) {
  if (!open_display()) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> name;
  // The length is counted in 32-bit units, so up to 256 KiB are read. For format 8, count is in
  // bytes, and the string takes exactly count bytes rather than relying on a terminator.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1 << 16,
                         False, XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    name.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return name;
}

bool viewable(unsigned long window) {
  if (!open_display()) return false;
  XWindowAttributes attributes;
  // A window that no longer exists makes this query fail (its error is swallowed), so it reads as
  // not viewable. IsViewable needs the window and all its ancestors to be mapped.
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

bool request_window_close(unsigned long window) {
  if (!open_display()) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the server delivers the event to the client that created the window.
  // The result only says the event was sent, not that the program closed.
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  // XSync makes the server receive the request before this returns, so a test can wait for the
  // effect right after the call.
  XSync(display, False);
  return sent;
}

bool destroy_window(unsigned long window) {
  if (!open_display()) return false;
  // The error for a window that is already gone is swallowed, so this still returns true once
  // synced.
  XDestroyWindow(display, window);
  XSync(display, False);
  return true;
}

std::vector<Rgb> column(unsigned long window, int x, int y0, int y1) {
  std::vector<Rgb> out;
  if (!open_display()) return out;
  XImage* image =
      XGetImage(display, window, x, y0, 1, static_cast<unsigned>(y1 - y0 + 1), AllPlanes, ZPixmap);
  // A failed capture, such as of an unmapped window, gives an empty vector.
  if (image == nullptr) return out;
  for (int y = 0; y <= y1 - y0; ++y) {
    const unsigned long pixel = XGetPixel(image, 0, y);
    // The fixed shifts yield 8-bit channels when the masks are 0xff0000, 0x00ff00 and 0x0000ff, as
    // on a 24-bit TrueColor visual.
    out.push_back(Rgb{static_cast<int>((pixel & image->red_mask) >> 16),
                      static_cast<int>((pixel & image->green_mask) >> 8),
                      static_cast<int>(pixel & image->blue_mask)});
  }
  XDestroyImage(image);
  return out;
}

std::vector<std::pair<unsigned long, unsigned long>> window_icon_sizes(unsigned long window) {
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  if (!open_display()) return sizes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 24,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // 32-bit items arrive as longs: width, height, then width × height pixels, per icon.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // The loop needs two items left for width and height. For example, the items 16, 16, 256
    // pixels, 32, 32, 1024 pixels give 16×16 at index 0 and 32×32 at index 258. The index then
    // reaches 1284, which equals count, so the loop stops.
    for (unsigned long i = 0; i + 2 <= count;) {
      const unsigned long w = items[i], h = items[i + 1];
      sizes.emplace_back(w, h);
      i += 2 + w * h;
    }
  }
  if (data != nullptr) XFree(data);
  return sizes;
}

}  // namespace quenvor::desktop
