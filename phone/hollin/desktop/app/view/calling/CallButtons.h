#pragma once
// The call pane's buttons: box buttons holding a picture and/or a text,
// made the one way every bar and pop-up of the pane uses.

#include <QLabel>
#include <QString>

#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

// Darkens the button while it is pressed.
void pressFeedback(BoxButton *button);
// A box button with a white text on a fill, darkened while pressed.
BoxButton *textBoxButton(const QString &text, const QColor &fill, const QString &name, QWidget *parent);
// A square box button showing the named picture, with `text` as its tool
// tip and accessible name; `fill` may be transparent.
BoxButton *imageBoxButton(const QString &image, const QColor &fill, const QString &name, const QString &text,
                          QWidget *parent);
// A toolbar button with a picture and, when `text` is given, a caption;
// the labels are handed back for the button's on/off pictures and texts.
template <class Button>
Button *barButton(const QString &name, QWidget *parent, QLabel **image, QLabel **text = nullptr);
