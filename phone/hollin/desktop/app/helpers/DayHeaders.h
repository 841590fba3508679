#pragma once
// Day headers of a list of dated rows ("Today", "Tomorrow", a weekday name
// within the coming week, else the short date). The day limits are taken
// once, from the instant given when the object is made, so a list of many
// rows computes them once.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <optional>

class DayHeaders {
 public:
  explicit DayHeaders(const QDateTime &now);
  // Absent when the row falls on the previous row's day.
  std::optional<QString> header(const QDateTime &date, const std::optional<QDateTime> &after) const;

 private:
  QDate today_, tomorrow_;
  QDateTime limit_;  // now plus seven calendar days
  QString todayText_, tomorrowText_;
};
