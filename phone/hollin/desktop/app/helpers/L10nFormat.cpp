// printf-style formatting of table texts. Format texts come from the tables
// and arguments carry peer text, so nothing goes through C's printf: each
// conversion is checked against the kind of its argument, and one that does
// not fit (or has no argument) is left in the text as written and logged.

#include <QLocale>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

enum class Conversion { object, signedInt, unsignedInt, floating };

// Reads a run of decimal digits at s[i]; -1 when there is none or it is too long.
int readNumber(const QString &s, qsizetype *i) {
  int n = 0;
  qsizetype start = *i;
  while (*i < s.size() && s[*i].isDigit() && *i - start < 4) n = n * 10 + s[(*i)++].digitValue();
  return *i == start ? -1 : n;
}

// The conversion of a placeholder starting after its '%' at s[*i]; moves *i
// past it. False when it is none of ours.
bool readPlaceholder(const QString &s, qsizetype *i, int *position, int *precision, Conversion *kind) {
  *position = -1;
  *precision = -1;
  qsizetype j = *i;
  qsizetype save = j;
  int n = readNumber(s, &j);
  if (n > 0 && j < s.size() && s[j] == '$') {
    *position = n;
    ++j;
  } else {
    j = save;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    *precision = readNumber(s, &j);
    if (*precision < 0 || *precision > 20) return false;
  }
  int longs = 0;
  while (j < s.size() && s[j] == 'l' && longs < 2) {
    ++j;
    ++longs;
  }
  if (j >= s.size()) return false;
  QChar c = s[j];
  if (c == '@' && longs == 0 && *precision < 0) {
    *kind = Conversion::object;
  } else if ((c == 'd' || c == 'i') && *precision < 0) {
    *kind = Conversion::signedInt;
  } else if (c == 'u' && *precision < 0) {
    *kind = Conversion::unsignedInt;
  } else if (c == 'f' && longs == 0) {
    *kind = Conversion::floating;
  } else {
    return false;
  }
  *i = j + 1;
  return true;
}

// The text of one argument for one conversion; false when the kinds differ.
bool render(const L10nArg &arg, Conversion kind, int precision, const QLocale &locale, QString *out) {
  switch (kind) {
    case Conversion::object:
      if (const QString *text = std::get_if<QString>(&arg)) {
        out->append(*text);
        return true;
      }
      return false;
    case Conversion::signedInt:
      if (const int64_t *v = std::get_if<int64_t>(&arg)) {
        out->append(locale.toString(static_cast<qlonglong>(*v)));
        return true;
      }
      if (const uint64_t *v = std::get_if<uint64_t>(&arg)) {
        out->append(locale.toString(static_cast<qulonglong>(*v)));
        return true;
      }
      return false;
    case Conversion::unsignedInt:
      if (const uint64_t *v = std::get_if<uint64_t>(&arg)) {
        out->append(locale.toString(static_cast<qulonglong>(*v)));
        return true;
      }
      if (const int64_t *v = std::get_if<int64_t>(&arg); v != nullptr && *v >= 0) {
        out->append(locale.toString(static_cast<qlonglong>(*v)));
        return true;
      }
      return false;
    case Conversion::floating:
      if (const double *v = std::get_if<double>(&arg)) {
        out->append(locale.toString(*v, 'f', precision < 0 ? 6 : precision));
        return true;
      }
      return false;
  }
  return false;
}

}  // namespace

QString l10n::format(const QString &format, const L10nArgs &args, const QLocale &locale) {
  QString out;
  out.reserve(format.size() + 16 * static_cast<qsizetype>(args.size()));
  size_t next = 0;
  qsizetype i = 0;
  qsizetype literal = 0;
  while (true) {
    qsizetype percent = format.indexOf('%', i);
    if (percent < 0) break;
    out.append(QStringView(format).mid(literal, percent - literal));
    qsizetype after = percent + 1;
    if (after < format.size() && format[after] == '%') {
      out.append('%');
      i = literal = after + 1;
      continue;
    }
    int position, precision;
    Conversion kind;
    qsizetype end = after;
    bool ok = readPlaceholder(format, &end, &position, &precision, &kind);
    size_t index = 0;
    if (ok) {
      index = position > 0 ? static_cast<size_t>(position - 1) : next++;
      ok = index < args.size() && render(args[index], kind, precision, locale, &out);
    }
    if (!ok) {
      if (end == after) end = std::min(after + 1, format.size());
      out.append(QStringView(format).mid(percent, end - percent));
      logError("L10N", "format(_:_:)",
               "No fitting argument for \"" + format.mid(percent, end - percent).toStdString() + "\" in \"" +
                   clipForLog(format.toStdString()) + "\"");
    }
    i = literal = end;
  }
  out.append(QStringView(format).mid(literal));
  return out;
}

QString l10n::format(const QString &format, const L10nArgs &args) { return l10n::format(format, args, QLocale()); }

QString l10n::formatWithoutLocale(const QString &format, const L10nArgs &args) {
  return l10n::format(format, args, QLocale::c());
}
