/*
 * Keeps the current window in one process-wide atomic, `none` until first set.
 */
#include "phone/hollin/desktop/app/signin/AppWindow.h"

#include <atomic>

namespace {
std::atomic<AppWindow> shown{AppWindow::none};
}

AppWindow currentAppWindow() { return shown.load(); }
void setCurrentAppWindow(AppWindow window) { shown.store(window); }
