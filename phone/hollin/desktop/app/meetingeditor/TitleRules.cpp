/*
 * Measures and cuts titles by walking grapheme boundaries, so a cut never splits an emoji or a
 * letter from its accent.
 */
#include "phone/hollin/desktop/app/meetingeditor/TitleRules.h"

#include <QTextBoundaryFinder>

namespace TitleRules {

namespace {
// The positions just after each of the first `limit` characters.
int cutPosition(const QString &title, int limit, int *counted) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, title);
  int count = 0, at = 0;
  while (count < limit) {
    int next = finder.toNextBoundary();
    // The finder gives -1 past the end, so a huge limit simply counts the whole title.
    if (next < 0) break;
    at = next;
    count++;
  }
  *counted = count;
  return at;
}
}  // namespace

int visibleLength(const QString &title) {
  int counted = 0;
  cutPosition(title, INT32_MAX, &counted);
  return counted;
}

bool savableOnLoad(const QString &title) { return visibleLength(title) > 2; }

Typed typed(const QString &title) {
  int counted = 0;
  // Looking one character past the limit tells 256 from more without walking all of a long paste.
  int at = cutPosition(title, longest + 1, &counted);
  if (counted < 2) return {title, false};
  if (counted > longest) {
    int kept = 0;
    return {title.left(cutPosition(title, longest, &kept)), true};
  }
  (void)at;
  return {title, true};
}

}  // namespace TitleRules
