#pragma once
// A label of plain text in a fixed pixel size and colour: names and
// numbers from the service are never read as markup.

#include <QColor>
#include <QLabel>

QLabel *makePlainLabel(QWidget *parent, const char *objectName, int pixels, const QColor &colour, bool bold = false);
