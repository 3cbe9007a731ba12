// A window destroyed by another program (xdotool windowclose, a crashing compositor, a session
// tool). GDK reads the X server's news of it after the fact: GTK then takes the widgets down
// with the window already gone under them, without its frame clock (GLib criticals), and until
// then GTK and WebKit go on drawing into it. The server refuses those requests, and the ones
// on what they made (a pixmap made on the gone window never exists, nor a picture made on that
// pixmap, ...), with errors that GDK takes for faults of the program and ends it for.
//
// So the program reads the news first, with an X event filter: at the window's DestroyNotify
// it destroys the widget itself, as it destroys any window of its own, before GDK goes on to
// that event. And Xlib is told to drop, before any error handler sees them, the errors that say
// a request named something that does not exist (BadWindow, BadPixmap, BadDrawable, BadGC,
// RENDER's BadPicture) when they come from a lost window: those naming a watched window (gone
// before its DestroyNotify was read), and every one of a request made between the loss and the
// making of the next watched window, since what was made on the lost window cannot be told apart
// (an error carries the serial of its request, so one that arrives later is still known). Errors
// of requests made once the new window exists, and every other error, go on to GDK and its error
// traps as before. Xlib is told per error code, in front of the error handler, because GDK swaps
// its own handler in and out around its error traps.
//
// Main thread only. Errors: none; on a display that is not X11 nothing is done.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace quenvor::desktop {

// When another program destroys the X window of the top-level `window` (realized), the widget
// is destroyed (its "destroy" signal tells its owner). Call it once the window is realized;
// after a loss, the call for the new window ends the dropping of later requests' errors.
void destroy_with_its_x_window(GtkWidget* window);

}  // namespace quenvor::desktop
