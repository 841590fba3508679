#pragma once
// Layout shortcuts over plain widgets: a pinned or centred widget follows
// the other widget's geometry for as long as both live. Each returns the
// object that keeps the rule; deleting it ends the rule.

#include <QObject>
#include <QPointer>
#include <QWidget>

// Each edge of `view` equals the same edge of `other` plus `margin`; with 0
// (what every caller passes) the view fills the other view.
QObject *pin(QWidget *view, QWidget *other, int margin = 0);
// The centre of `view` on the centre of `other`; its size is kept.
QObject *centre(QWidget *view, QWidget *other);

// Window helpers.
// The window moves when its background is dragged; the window manager keeps
// drawing its frame.
void applyTransparentTitlebar(QWidget *window);
// Centred horizontally near the top of the primary screen: one tenth of the
// free height above the window. Nothing happens without a screen.
void positionOnMainScreen(QWidget *window);
// Shows `popup` (a top-level popup) under `anchor`, left edges level, but
// pushed left to stay inside the anchor's window and on its screen; above
// the anchor where the screen ends below it.
void showPopupBelow(QWidget *popup, QWidget *anchor);
// Wholly on the free area of its screen (the primary one before it is
// shown): shrunk to fit, and moved in; centred when nothing placed it yet.
void placeOnScreen(QWidget *window);
// The top-level widget with that object name, or null.
QWidget *topLevelWindowNamed(const QString &name);
