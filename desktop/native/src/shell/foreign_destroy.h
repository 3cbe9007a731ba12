// A window destroyed by another program (xdotool windowclose, a crashing compositor, a session
// tool). GDK reads the X server's news of it after the fact: GTK then takes the widgets down
// with the window already gone under them, without its frame clock (GLib criticals), and until
// then GTK and WebKit go on drawing into it. The server refuses those requests, and the ones
// on what they made (a pixmap made on the gone window never exists, nor a picture made on that
// pixmap, ...), with errors that GDK takes for faults of the program and ends it for.
//
// So the program reads the news first, with an X event filter: at the window's DestroyNotify
// it destroys the widget itself, as it destroys any window of its own, before GDK goes on to
// that event. And Xlib is told to drop the errors that say a request named something that does
// not exist (BadWindow, BadPixmap, BadDrawable, BadGC, RENDER's BadPicture) before any error
// handler sees them: those naming a watched window, from the start, and all of them once a
// watched window has been destroyed from outside, since what was made on it cannot be told
// apart; every other error goes on to GDK as before. Xlib is told per error code, in front of
// the error handler, because GDK swaps its own handler in and out around its error traps.
//
// Main thread only. Errors: none; on a display that is not X11 nothing is done.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace quenvor::desktop {

// When another program destroys the X window of the top-level `window` (realized), the widget
// is destroyed (its "destroy" signal tells its owner).
void destroy_with_its_x_window(GtkWidget* window);

}  // namespace quenvor::desktop
