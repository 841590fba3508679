/*
 * Opens a separate X connection, selects XKB bell notices for the core keyboard and counts those
 * that arrive. Setup stops at the first step that fails, leaving ok() false and the count at 0.
 * Otherwise rung() drains the queue into a running total at each call.
 */
#include "tests/support/x_bell_watch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

struct XBellWatch::Connection {
  Display *display = nullptr;
  // Set last in the constructor, so -1 marks an unfinished setup.
  int xkbEvent = -1;
};

XBellWatch::XBellWatch() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  if (connection_->display == nullptr) return;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(connection_->display, &opcode, &event, &error, &major, &minor)) return;
  if (!XkbSelectEvents(connection_->display, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask)) return;
  XSync(connection_->display, False);
  connection_->xkbEvent = event;
}

XBellWatch::~XBellWatch() {
  if (connection_->display) XCloseDisplay(connection_->display);
}

bool XBellWatch::ok() const { return connection_->display != nullptr && connection_->xkbEvent >= 0; }

int XBellWatch::rung() {
  if (!ok()) return rung_;
  XSync(connection_->display, False);
  while (XPending(connection_->display) > 0) {
    XEvent event;
    XNextEvent(connection_->display, &event);
    // XKB events share one event code; xkb_type tells them apart.
    if (event.type == connection_->xkbEvent && reinterpret_cast<XkbEvent *>(&event)->any.xkb_type == XkbBellNotify)
      rung_++;
  }
  return rung_;
}
