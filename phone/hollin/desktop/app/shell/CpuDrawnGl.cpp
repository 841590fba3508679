#include "phone/hollin/desktop/app/shell/CpuDrawnGl.h"

#include <QQuickWindow>
// Xlib last: its macros would break Qt's headers.
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

namespace {

const char *const integrationName = "QT_XCB_GL_INTEGRATION";

bool set(const char *name) {
  const char *value = getenv(name);
  return value && *value;
}

}  // namespace

bool glWouldBeDrawnByTheCpu() {
  // The X platform only: Wayland's GL comes by EGL, and an X connection
  // there could start the compatibility server for nothing.
  const char *platform = getenv("QT_QPA_PLATFORM");
  if (platform && *platform ? strncmp(platform, "xcb", 3) != 0 : set("WAYLAND_DISPLAY")) return false;
  if (!set("DISPLAY")) return false;
  const char *software = getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && strcmp(software, "0") != 0) return true;
  Display *display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool direct = XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
                      XQueryExtension(display, "DRI2", &opcode, &event, &error);
  XCloseDisplay(display);
  return !direct;
}

CpuDrawnGlLeftOut::CpuDrawnGlLeftOut() {
  if (set(integrationName) || !glWouldBeDrawnByTheCpu()) return;
  setenv(integrationName, "none", 1);
  // The chat page's view is a Qt Quick widget, which would find no GL and
  // draw nothing: its scene is drawn by Qt Quick's software renderer.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  leftOut_ = true;
}

CpuDrawnGlLeftOut::~CpuDrawnGlLeftOut() {
  if (leftOut_) unsetenv(integrationName);
}
