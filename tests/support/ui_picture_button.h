#pragma once
// What is wrong with a control that should show a picture and no text: a
// tool or push button by its icon, a box button or image view by the labels
// it is made of; and it must have a name for screen readers. Empty when
// nothing is.

#include <QAbstractButton>
#include <QLabel>
#include <string>

inline std::string pictureControlFault(const QWidget *control) {
  if (!control) return "missing";
  if (const auto *button = qobject_cast<const QAbstractButton *>(control)) {
    if (button->icon().isNull()) return "no icon";
    if (!button->text().isEmpty()) return "the text \"" + button->text().toStdString() + "\"";
  } else {
    QList<const QLabel *> labels;
    if (const auto *self = qobject_cast<const QLabel *>(control)) labels.append(self);
    for (const QLabel *label : control->findChildren<const QLabel *>()) labels.append(label);
    bool picture = false;
    for (const QLabel *label : labels) {
      if (!label->text().isEmpty()) return "the text \"" + label->text().toStdString() + "\"";
      picture = picture || !label->pixmap().isNull();
    }
    if (!picture) return "no picture";
  }
  if (control->accessibleName().isEmpty()) return "no accessible name";
  return "";
}
