/*
 * Counts text by scalars and by graphemes and cuts it by scalars, so that a surrogate pair is
 * never split.
 */
#include "phone/hollin/desktop/app/messageentry/EntryLimits.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace EntryLimits {

qsizetype scalarCount(QStringView text) {
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); i++) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) i++;
    n++;
  }
  return n;
}

qsizetype graphemeCount(QStringView text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype n = 0;
  while (finder.toNextBoundary() != -1) n++;
  return n;
}

QString cutToHardLimit(const QString &text) {
  const QList<uint> scalars = text.toUcs4();
  if (scalars.size() <= hardLimit) return text;
  // With 7999 letters, a joiner and more text, scalars[7999] is the joiner, so keep drops from
  // 8000 to 7999.
  qsizetype keep = hardLimit;
  while (keep > 0 && scalars[keep - 1] == 0x200D) keep--;
  return QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData()), keep);
}

}  // namespace EntryLimits
