#pragma once
// The one facade that turns text keys into the user's language. The code
// holds only keys; the texts live in string tables (Qt resources, read once):
// the default table of the user's language, its Base copy, and "MainMenu".
// A table answer equal to its key counts as missing, so a text that merely
// repeats its key falls through to Base.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QLocale;
class QMenu;
class QMenuBar;

// One argument of a format: a text (%@), a whole number (%d %ld %lld %u) or
// a floating-point number (%f %.Nf).
using L10nArg = std::variant<QString, int64_t, uint64_t, double>;
using L10nArgs = std::vector<L10nArg>;

// The three tables. The Base table is absent when its folder is missing.
struct StringTables {
  QHash<QString, QString> user;
  std::optional<QHash<QString, QString>> base;
  QHash<QString, QString> mainMenu;

  // The tables of the application's resources, the user table chosen by
  // the first of `languages` that has one.
  static StringTables fromResources(const QStringList &languages);
  // Reads a table in the "key" = "value"; form (with /* */ and // comments
  // and the escapes \" \\ \n \t); false when the text is not of that form.
  static bool parse(const QString &text, QHash<QString, QString> *table);
};

class l10n {
 public:
  static QString localized(const QString &key);
  static std::optional<QString> localizedIfPresent(const QString &key);
  static std::optional<QString> lookup_base(const QString &key);
  static std::optional<QString> localizedMenuTitle(const QString &title);
  static QString localized(const QString &key, const QString &fallback);

  // printf-style formatting of a table text in the user's current locale.
  // Conversions: %@ %d %i %ld %lld %u %lu %llu %f %.Nf %% and positional
  // %n$..; a conversion whose argument is missing or of another kind stays
  // as written and is logged. Never reads beyond the arguments given.
  static QString format(const QString &format, const L10nArgs &args);
  // The same with fixed conventions (no grouping, "." as decimal point).
  static QString formatWithoutLocale(const QString &format, const L10nArgs &args);
  static QString format(const QString &format, const L10nArgs &args, const QLocale &locale);
  static QString localizedFormat(const QString &key, const L10nArgs &args);
  static QString localizedFormat(const QString &key, const QString &fallback, const L10nArgs &args);
  static std::optional<QString> localizedFormatIfPresent(const QString &key, const L10nArgs &args);

  static void localize(QMenu *menu);
  static void localizeMainMenu(QMenuBar *menuBar);

  // The tables every lookup reads; made from the resources on first use.
  static const StringTables &tables();
  // Replaces the tables (tests and a later language change); the old ones
  // stay alive, as a lookup on another thread may still read them.
  static void useTables(StringTables tables);

  // Texts built from state values (localised text builders).
  static QString callerName(const QString &name);
  static QString callFailedReason(std::optional<uint32_t> reason);
  static QString fileSize(std::optional<uint64_t> bytes);
  static QString doNotDisturbUntil(uint64_t secondsSince1970, const QDateTime &now);
  static std::optional<QString> dayHeader(const QDateTime &date, const std::optional<QDateTime> &after,
                                          const QDateTime &now);
  static QString meetingTimes(bool started, const QDateTime &start, const QDateTime &end);
  static QString pluralText(const QString &stem, int64_t count);
  static QString pluralFormat(const QString &stem, int64_t count, const L10nArgs &args);
  static QString pluralCount(const QString &stem, int64_t count);
  static QString joinedList(const QStringList &texts);
  static QString decimalText(int64_t value);
  static QString decimalText(uint64_t value);
  // Any value: absent unless it is a number (truth values are not); at
  // most three fraction digits, with grouping.
  static std::optional<QString> decimalText(const QVariant &value);
  static QString planName(const QString &plan);
  static QString contactNumberLabel(uint32_t type);
  static QString contactNumberLabel(const QString &typeName);
  // The caption of a number kind, as the state records use it.
  static QString numberTypeCaption(uint32_t type) { return contactNumberLabel(type); }
};
