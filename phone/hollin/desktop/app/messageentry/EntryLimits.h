#pragma once
// How long an entry's text is: its limits count Unicode scalars (a
// surrogate pair once, each scalar of a joined emoji once), its growth rule
// counts user-perceived characters.

#include <QString>

namespace EntryLimits {
constexpr qsizetype sendLimit = 4000;
constexpr qsizetype hardLimit = 8000;

qsizetype scalarCount(QStringView text);
qsizetype graphemeCount(QStringView text);
// The text cut to at most hardLimit scalars, never ending in U+200D ZERO
// WIDTH JOINER; unchanged when it is short enough.
QString cutToHardLimit(const QString &text);
}  // namespace EntryLimits
