#pragma once
// A calendar that hands every day the user proposes in it to its delegate,
// unchanged. The editor keeps one; no screen shows it yet.

#include <QCalendarWidget>
#include <QDate>
#include <QPointer>
#include <QWidget>

class CalendarPicker;

class CalendarPickerDelegate {
 public:
  virtual ~CalendarPickerDelegate() = default;
  virtual void dateProposed(const QDate &date, CalendarPicker *picker) = 0;
};

class CalendarPicker : public QWidget {
  Q_OBJECT
 public:
  explicit CalendarPicker(QWidget *parent = nullptr);
  QCalendarWidget *calendar = nullptr;
  // Not owned; cleared by its owner before it goes.
  CalendarPickerDelegate *delegate = nullptr;
};
