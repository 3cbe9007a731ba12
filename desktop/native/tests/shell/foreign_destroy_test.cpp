// The X errors a window destroyed from outside leaves behind, in a real display (run under
// run-under-display): a GTK window watched by destroy_with_its_x_window, destroyed from a second
// X connection. Errors of requests on what the lost window left are dropped (the program stays
// up: GDK ends a program for any error outside its error traps); once a new watched window
// exists, errors of later requests reach GDK's error traps again.
#include "shell/foreign_destroy.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/x_window.h"

// Last: Xlib's internal header (for a GC's fields) defines macros that clash with the C++
// library's names.
#include <X11/Xlibint.h>
#include <X11/extensions/Xrender.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef min
#undef max

namespace quenvor::desktop {
namespace {

// A realized top-level window, watched as the program watches its main window.
struct TestWindow {
  GtkWidget* widget = nullptr;
  bool destroyed = false;
  XID xid = 0;

  TestWindow() {
    widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<TestWindow*>(self)->destroyed = true;
                     }),
                     this);
    gtk_widget_realize(widget);
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
    destroy_with_its_x_window(widget);
  }
  ~TestWindow() {
    if (!destroyed) gtk_widget_destroy(widget);
  }
};

// Runs the main loop until `done` holds or 30 s have passed.
bool run_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// One request on a resource that does not exist, and the error the server answers it with.
struct FailingRequest {
  const char* what;
  int error_code;  // 0: RENDER's BadPicture, known only at run time
  std::function<void(Display*)> send;
};

class ForeignDestroy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gtk_init_check(nullptr, nullptr)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int event_base = 0;
    have_render = XRenderQueryExtension(display, &event_base, &render_error_base);
  }

  void SetUp() override {
    if (gdk_display_get_default() == nullptr) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
        FAIL() << "no display: run under run-under-display";
      GTEST_SKIP() << "no display: run under run-under-display";
    }
    gdk = gdk_display_get_default();
    display = GDK_DISPLAY_XDISPLAY(gdk);
    root = DefaultRootWindow(display);
  }

  // Resources of this connection that existed once and are gone now.
  XID gone_window() {
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(display, window);
    return window;
  }
  Pixmap gone_pixmap() {
    const Pixmap pixmap = XCreatePixmap(display, root, 1, 1, DefaultDepth(display, 0));
    XFreePixmap(display, pixmap);
    return pixmap;
  }

  // What each kind of error is met with: a request on a resource that is gone.
  std::vector<FailingRequest> bad_requests() {
    std::vector<FailingRequest> requests{
        {"BadWindow", BadWindow, [this](Display* d) { XMapWindow(d, gone_window()); }},
        {"BadDrawable", BadDrawable,
         [this](Display* d) {
           Window r;
           int x, y;
           unsigned w, h, border, depth;
           XGetGeometry(d, gone_window(), &r, &x, &y, &w, &h, &border, &depth);
         }},
        {"BadPixmap", BadPixmap, [this](Display* d) { XFreePixmap(d, gone_pixmap()); }},
        {"BadGC", BadGC, [this](Display* d) {
           GC gc = XCreateGC(d, root, 0, nullptr);
           _XGC gone = *gc;  // Xlib's copy of a GC whose server side is freed below
           XFreeGC(d, gc);
           XDrawPoint(d, root, &gone, 0, 0);
         }}};
    if (have_render) {
      requests.push_back({"BadPicture", 0, [](Display* d) { XRenderFreePicture(d, XAllocID(d)); }});
    }
    return requests;
  }
  int code_of(const FailingRequest& request) const {
    return request.error_code != 0 ? request.error_code : render_error_base + BadPicture;
  }

  // Each request inside one of GDK's error traps: the trap reports the server's error.
  void expect_traps_report_errors() {
    for (const FailingRequest& request : bad_requests()) {
      SCOPED_TRACE(request.what);
      gdk_x11_display_error_trap_push(gdk);
      request.send(display);
      EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), code_of(request));
    }
  }

  // Requests on what a lost window left, as GTK and WebKit still make them before they learn
  // of the loss: drawing on it, a pixmap made on it, a picture made on that pixmap.
  void request_on_lost(XID lost) {
    XMapWindow(display, lost);
    XClearWindow(display, lost);
    const Pixmap pixmap = XCreatePixmap(display, lost, 4, 4, 24);
    if (have_render) {
      XRenderPictFormat* format = XRenderFindStandardFormat(display, PictStandardRGB24);
      const Picture picture = XRenderCreatePicture(display, pixmap, format, 0, nullptr);
      XRenderFreePicture(display, picture);
    }
    XFreePixmap(display, pixmap);
  }

  static inline bool have_render = false;
  static inline int render_error_base = 0;
  GdkDisplay* gdk = nullptr;
  Display* display = nullptr;
  Window root = 0;
};

TEST_F(ForeignDestroy, OnlyErrorsOfRequestsMadeBeforeTheNewWindowAreDropped) {
  TestWindow first;
  // Before any loss nothing is dropped.
  expect_traps_report_errors();

  // Destroyed from a second connection: the program learns of it from the DestroyNotify.
  ASSERT_TRUE(destroy_window(first.xid));
  request_on_lost(first.xid);
  ASSERT_TRUE(run_until([&] { return first.destroyed; }));
  request_on_lost(first.xid);
  XSync(display, False);

  // A request on the lost window made before the new window, its error read after it.
  XMapWindow(display, first.xid);
  TestWindow second;
  XSync(display, False);

  // Still here (GDK would have ended the program for any of those errors), and the errors of
  // later requests reach GDK's traps again.
  expect_traps_report_errors();
  gdk_x11_display_error_trap_push(gdk);
  XMapWindow(display, first.xid);
  EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow) << "a later request on the lost window";

  // A second loss drops again until the next window.
  ASSERT_TRUE(destroy_window(second.xid));
  ASSERT_TRUE(run_until([&] { return second.destroyed; }));
  request_on_lost(second.xid);
  XSync(display, False);
  TestWindow third;
  expect_traps_report_errors();
}

}  // namespace
}  // namespace quenvor::desktop
