#pragma once
// Asks the X11 window manager to show a window on every desktop
// (_NET_WM_DESKTOP 0xFFFFFFFF). Nothing happens outside X11.

#include <QWindow>

void stickWindowToAllDesktops(WId window);
