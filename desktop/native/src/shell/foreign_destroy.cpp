#include "shell/foreign_destroy.h"

#include <algorithm>
#include <map>
#include <vector>

#include <X11/Xlibint.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quenvor::desktop {

namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// RENDER's BadPicture, relative to the extension's first error code.
constexpr int kRenderBadPicture = 1;

// A watched widget and its X window.
struct Watched {
  GtkWidget* widget;
  XID window;
};

// The widgets watched now.
std::vector<Watched> watched;
// A watched window was destroyed from outside and no watched window has been made since: every
// error about a missing resource is dropped, since what was made on the lost window cannot be
// told apart from the rest.
bool window_lost = false;
// From the first watched window made after a loss: the serial of the first request made after
// it. The errors of earlier requests (on what the lost window left) are dropped; those of later
// requests go on to GDK and its error traps.
unsigned long drop_before = 0;
// What Xlib did before with each error code taken over.
std::map<int, WireToError> earlier;

bool names_a_watched_window(XID id) {
  return std::ranges::any_of(watched, [id](const Watched& w) { return w.window == id; });
}

// False drops the error before any error handler sees it.
Bool on_missing_resource(Display* display, XErrorEvent* error, xError* wire) {
  // A watched window that the server no longer knows is gone, though its DestroyNotify has not
  // been read yet.
  if ((error->error_code == BadWindow || error->error_code == BadDrawable) &&
      names_a_watched_window(error->resourceid))
    window_lost = true;
  if (window_lost || error->serial < drop_before) return False;
  const WireToError before = earlier[error->error_code];
  return before != nullptr ? before(display, error, wire) : True;
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  GdkWindow* gone =
      gdk_x11_window_lookup_for_display(gdk_display_get_default(), event->xdestroywindow.window);
  if (gone == nullptr || gdk_window_is_destroyed(gone)) return GDK_FILTER_CONTINUE;
  const auto found = std::ranges::find_if(
      watched, [&](const Watched& w) { return gtk_widget_get_window(w.widget) == gone; });
  if (found == watched.end()) return GDK_FILTER_CONTINUE;
  window_lost = true;
  // GDK goes on to the event afterwards and finds a window the program destroyed itself.
  gtk_widget_destroy(found->widget);
  return GDK_FILTER_CONTINUE;
}

void take_over(Display* display, int code) {
  earlier[code] = XESetWireToError(display, code, on_missing_resource);
}

}  // namespace

void destroy_with_its_x_window(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  static bool installed = false;
  if (!installed) {
    installed = true;
    for (const int code : {BadWindow, BadPixmap, BadDrawable, BadGC}) take_over(display, code);
    int opcode = 0, first_event = 0, first_error = 0;
    if (XQueryExtension(display, "RENDER", &opcode, &first_event, &first_error))
      take_over(display, first_error + kRenderBadPicture);
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
  }
  // The new window after a loss: from here on, only errors of earlier requests are dropped.
  if (window_lost) {
    window_lost = false;
    drop_before = XNextRequest(display);
  }
  watched.push_back({window, gdk_x11_window_get_xid(gdk_window)});
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     std::erase_if(watched,
                                   [widget](const Watched& w) { return w.widget == widget; });
                   }),
                   nullptr);
}

}  // namespace quenvor::desktop
