#include "phone/hollin/desktop/app/view/calling/X11Desktops.h"

#include <QGuiApplication>
// Last: Xlib's macros clash with names of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

void stickWindowToAllDesktops(WId id) {
  auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return;
  Display *display = x11->display();
  const Window window = static_cast<Window>(id);
  const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  const unsigned long all = 0xFFFFFFFFul;
  // Before mapping the manager reads the property; once mapped it takes a
  // request on the root window instead.
  XChangeProperty(display, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(&all), 1);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = window;
  request.xclient.message_type = desktop;
  request.xclient.format = 32;
  request.xclient.data.l[0] = static_cast<long>(all);
  request.xclient.data.l[1] = 1;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(display);
}
