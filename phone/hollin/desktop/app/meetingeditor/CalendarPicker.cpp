/*
 * Fills itself with a Monday-first calendar and passes each clicked day to the delegate, if one is
 * set, keeping no choice of its own.
 */
#include "phone/hollin/desktop/app/meetingeditor/CalendarPicker.h"

#include <QVBoxLayout>

CalendarPicker::CalendarPicker(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("CalendarPicker"));
  calendar = new QCalendarWidget(this);
  calendar->setFirstDayOfWeek(Qt::Monday);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(calendar);
  connect(calendar, &QCalendarWidget::clicked, this, [this](QDate date) {
    if (delegate) delegate->dateProposed(date, this);
  });
}
