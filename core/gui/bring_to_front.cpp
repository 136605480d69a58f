/*
 * Restores, shows, raises and activates the window through the toolkit, then on X11 also sets the
 * input focus directly through the server connection.
 */
#include "core/gui/bring_to_front.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>

void BringToFront(QWidget *window) {
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->raise();
  window->activateWindow();
  // nativeInterface gives null when the application is not running on X11, and then only the
  // toolkit steps above apply.
  auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_set_input_focus(x11->connection(), XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window->winId()),
                      XCB_CURRENT_TIME);
  xcb_flush(x11->connection());
}
