#pragma once
// A screen's widget found by its objectName, as a user or the gallery would
// point at it, so tests never reach into a screen's members. A missing name
// ends the test program at once with that name: the caller would only crash
// on the null a moment later, saying less.

#include <QObject>
#include <QWidget>
#include <QString>
#include <QtGlobal>

template <class T = QWidget>
T *widgetNamed(const QObject &root, const char *name) {
  T *found = root.findChild<T *>(QString::fromLatin1(name));
  if (!found) qFatal("no %s named \"%s\" under \"%s\"", T::staticMetaObject.className(), name, qPrintable(root.objectName()));
  return found;
}
