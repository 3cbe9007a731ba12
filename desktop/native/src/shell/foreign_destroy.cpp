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

// The widgets watched now, and the X windows every watched widget has had; this program's
// later windows never get their ids.
std::vector<GtkWidget*> watched;
std::vector<XID> watched_ids;
// A watched window was destroyed from outside.
bool window_lost = false;
// What Xlib did before with each error code taken over.
std::map<int, WireToError> earlier;

// False drops the error before any error handler sees it.
Bool on_missing_resource(Display* display, XErrorEvent* error, xError* wire) {
  if (std::ranges::find(watched_ids, error->resourceid) != watched_ids.end() &&
      (error->error_code == BadWindow || error->error_code == BadDrawable))
    window_lost = true;
  if (window_lost) return False;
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
      watched, [&](GtkWidget* widget) { return gtk_widget_get_window(widget) == gone; });
  if (found == watched.end()) return GDK_FILTER_CONTINUE;
  window_lost = true;
  // GDK goes on to the event afterwards and finds a window the program destroyed itself.
  gtk_widget_destroy(*found);
  return GDK_FILTER_CONTINUE;
}

void take_over(Display* display, int code) {
  earlier[code] = XESetWireToError(display, code, on_missing_resource);
}

}  // namespace

void destroy_with_its_x_window(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  static bool installed = false;
  if (!installed) {
    installed = true;
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    for (const int code : {BadWindow, BadPixmap, BadDrawable, BadGC}) take_over(display, code);
    int opcode = 0, first_event = 0, first_error = 0;
    if (XQueryExtension(display, "RENDER", &opcode, &first_event, &first_error))
      take_over(display, first_error + kRenderBadPicture);
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
  }
  watched_ids.push_back(gdk_x11_window_get_xid(gdk_window));
  watched.push_back(window);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget* widget, gpointer) { std::erase(watched, widget); }),
                   nullptr);
}

}  // namespace quenvor::desktop
