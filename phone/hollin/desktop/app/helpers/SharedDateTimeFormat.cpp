/*
 * Reads and writes date-times through one shared pattern, as local clock time.
 */
#include "phone/hollin/desktop/app/helpers/SharedDateTimeFormat.h"

std::optional<QDateTime> SharedDateTimeFormat::parse(const QString &text) {
  QDateTime date = QDateTime::fromString(text, QString::fromLatin1(pattern));
  if (!date.isValid()) return std::nullopt;
  date.setTimeSpec(Qt::LocalTime);
  if (!date.isValid()) return std::nullopt;
  return date;
}

QString SharedDateTimeFormat::print(const QDateTime &date) {
  // The pattern carries no zone, so a date held in UTC is converted first.
  return date.toLocalTime().toString(QString::fromLatin1(pattern));
}
