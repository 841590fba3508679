#pragma once
// The editor's list of time zones: one zone identifier a line of the
// shipped list, each shown with its current offset from UTC in hours
// ("Asia/Kolkata (UTC+5.5)", with the daylight-saving form while it is in
// force), and the combo box's lookups over it.

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

struct Timezone {
  QString value;    // the identifier, as the meeting holds it
  QString display;  // what the box shows

  // `now` fixes the offsets shown.
  static Timezone fromLine(const QString &line, const QDateTime &now);
};

class TimezoneList {
 public:
  TimezoneList() = default;
  // One entry per line; empty lines (such as after the final line feed)
  // name no zone and are left out.
  TimezoneList(const QString &text, const QDateTime &now);
  // The list shipped with the application; stops the process when it is
  // missing, as the editor cannot work without it.
  static TimezoneList shipped(const QDateTime &now);

  const std::vector<Timezone> &entries() const { return entries_; }
  // The first entry whose text starts with `typed`, in any case.
  std::optional<QString> completion(const QString &typed) const;
  std::optional<size_t> indexOfDisplay(const QString &text) const;
  // The meeting's zone, else the first entry.
  size_t indexForValue(const QString &value) const;

 private:
  std::vector<Timezone> entries_;
};

// Hours with at most two fraction digits in the current locale.
QString offsetHoursText(double hours);
