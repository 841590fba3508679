/*
 * Turns a text of zone identifiers into entries pairing the identifier with a display text, and
 * looks entries up by either. The offsets are worked out once, for the moment passed in, so a list
 * kept across a clock change goes on showing the old ones.
 */
#include "phone/hollin/desktop/app/meetingeditor/TimezoneList.h"

#include <QFile>
#include <QLocale>
#include <QTimeZone>
#include <cmath>
#include <cstdio>
#include <cstdlib>

QString offsetHoursText(double hours) {
  QLocale locale;
  QString text = locale.toString(hours, 'f', 2);
  QString point = locale.decimalPoint();
  // Zeros go first, then a point left bare: 5.50 becomes 5.5 and 10.00 becomes 10. The point stops
  // the loop before it reaches the zeros of the whole part.
  if (text.contains(point)) {
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(point)) text.chop(point.size());
  }
  return text;
}

Timezone Timezone::fromLine(const QString &line, const QDateTime &now) {
  Timezone zone{line, line};
  zone.display.replace(QLatin1Char('_'), QLatin1Char(' '));
  QByteArray id = line.toUtf8();
  // An identifier the system does not know still gets an entry, shown without an offset, so the
  // meeting's value can be found in the list.
  if (line.isEmpty() || !QTimeZone::isTimeZoneIdAvailable(id)) return zone;
  QTimeZone tz(id);
  if (!tz.isValid()) return zone;
  double hours = tz.offsetFromUtc(now) / 3600.0;
  // Negative numbers bring their own sign; zero is shown as +0.
  QString offset = (hours >= 0 ? QStringLiteral("+") : QString()) + offsetHoursText(hours);
  if (tz.isDaylightTime(now)) {
    double dst = tz.daylightTimeOffset(now) / 3600.0;
    zone.display += QStringLiteral(" (UTC") + offset + QStringLiteral(" [DST+") + offsetHoursText(dst + hours) +
                    QStringLiteral("])");
  } else {
    zone.display += QStringLiteral(" (UTC") + offset + QStringLiteral(")");
  }
  return zone;
}

TimezoneList::TimezoneList(const QString &text, const QDateTime &now) {
  for (const QString &line : text.split(QLatin1Char('\n')))
    if (!line.isEmpty()) entries_.push_back(Timezone::fromLine(line, now));
}

TimezoneList TimezoneList::shipped(const QDateTime &now) {
  QFile file(QStringLiteral(":/meetingeditor/tz.txt"));
  if (!file.open(QIODevice::ReadOnly)) {
    fprintf(stderr, "Couldn't get timezone data.\n");
    abort();
  }
  return TimezoneList(QString::fromUtf8(file.readAll()), now);
}

std::optional<QString> TimezoneList::completion(const QString &typed) const {
  QString lower = typed.toLower();
  // Empty input matches the first entry, since every text starts with it.
  for (const Timezone &zone : entries_)
    if (zone.display.toLower().startsWith(lower)) return zone.display;
  return std::nullopt;
}

std::optional<size_t> TimezoneList::indexOfDisplay(const QString &text) const {
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].display == text) return i;
  return std::nullopt;
}

size_t TimezoneList::indexForValue(const QString &value) const {
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].value == value) return i;
  // Also the answer for an empty list, so check that there are entries before indexing with it.
  return 0;
}
