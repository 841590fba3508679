#pragma once
// The one date-time text form of meeting dates, "yyyy-MM-dd'T'HH:mm:ss" in
// the local time zone, for parsing and printing them alike.

#include <QDateTime>
#include <QString>
#include <optional>

namespace SharedDateTimeFormat {
inline constexpr const char *pattern = "yyyy-MM-dd'T'HH:mm:ss";
// Absent when the text is not exactly of that form or names no local time.
std::optional<QDateTime> parse(const QString &text);
QString print(const QDateTime &date);
}  // namespace SharedDateTimeFormat
