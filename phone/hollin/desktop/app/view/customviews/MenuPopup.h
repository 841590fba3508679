#pragma once
// How a screen pops up one of its menus at a point. The program's runs the
// menu there until the user chooses; a test gives one that records or skips.

#include <QMenu>
#include <QPoint>
#include <functional>

using MenuPopup = std::function<void(QMenu *, const QPoint &)>;

// The popup given, or the program's when it is empty.
inline MenuPopup menuPopupOrExec(MenuPopup popup) {
  if (popup) return popup;
  return [](QMenu *menu, const QPoint &at) { menu->exec(at); };
}
