#pragma once
// A name as the widget tree gives it, without the first-strong isolate the
// lists set around every name so that its own direction controls stay
// inside it: journeys compare the name itself.

#include <QString>

inline QString shown_name(QString text) {
  text.remove(QChar(0x2068));
  text.remove(QChar(0x2069));
  return text;
}
