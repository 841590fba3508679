#pragma once
// The call screens' pictures by asset name ("micFull", "MicLevel50", ...):
// our own SVGs drawn at 24 x 24; an unknown name gives a null pixmap. A
// label showing one keeps the name in its "imageName" property, so what a
// label shows can be told without comparing pixels.

#include <QLabel>
#include <QPixmap>
#include <QString>

QPixmap callImage(const QString &name);
// Shows the named picture (or nothing for an unknown name).
void showCallImage(QLabel *label, const QString &name);
QString shownImageName(const QLabel *label);
