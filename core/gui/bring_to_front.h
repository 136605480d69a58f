// Brings a top-level window to the front and gives it the keyboard focus, for a second start of
// the program that asks the running one to show itself. GUI thread.
#pragma once

class QWidget;

// Shows `window` (restored when minimised), raises it and activates it. On X11 the focus is also
// set with the server's current time: the toolkit uses the time of the last event it saw, which
// the server refuses when another program took the focus since (with no window manager to
// honour the activation request, the window would stay behind).
void BringToFront(QWidget *window);
