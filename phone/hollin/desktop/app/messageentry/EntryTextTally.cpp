#include "phone/hollin/desktop/app/messageentry/EntryTextTally.h"

#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "phone/hollin/desktop/app/messageentry/EntryLimits.h"

namespace {

// Whether the grapheme boundaries after this character depend on nothing
// before it. Marks, joiners and the halves of surrogate pairs (regional
// indicators, emoji modifiers) continue what came before; so do the two
// halfwidth sound marks, which are letters that extend.
bool settles(QChar c) {
  if (c.isSurrogate() || c.unicode() == 0xFF9E || c.unicode() == 0xFF9F) return false;
  switch (c.category()) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
      return false;
    default:
      return true;
  }
}

// Where a recount may start: a settled character before `position` (the
// boundaries after it come out the same in the whole text and in a piece
// starting there), else the start.
qsizetype settledBefore(const QString &text, qsizetype position) {
  for (qsizetype i = position - 1; i > 0; i--)
    if (settles(text[i])) return i;
  return 0;
}

// Where it may end: after a settled character past `position`, so that
// everything after it counts the same before and after the change; else
// the end.
qsizetype settledAfter(const QString &text, qsizetype position) {
  for (qsizetype i = position; i < text.size(); i++)
    if (settles(text[i])) return i + 1;
  return text.size();
}

// Half a surrogate pair on its own: the boundary finder reads such text
// in ways that reach past its neighbours.
bool hasLoneSurrogate(QStringView text) {
  for (qsizetype i = 0; i < text.size(); i++) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
      i++;
    else if (text[i].isSurrogate())
      return true;
  }
  return false;
}

// The document's own characters read the way toPlainText() gives them.
QString plainSpan(QTextDocument *document, qsizetype from, qsizetype length) {
  if (length == 0) return QString();
  QTextCursor cursor(document);
  cursor.setPosition(static_cast<int>(from));
  cursor.setPosition(static_cast<int>(from + length), QTextCursor::KeepAnchor);
  QString span = cursor.selectedText();
  for (QChar &c : span) {
    switch (c.unicode()) {
      case 0xFDD0:  // a frame's start and end
      case 0xFDD1:
      case QChar::ParagraphSeparator:
      case QChar::LineSeparator:
        c = u'\n';
        break;
      case QChar::Nbsp:
        c = u' ';
        break;
      default:
        break;
    }
  }
  return span;
}

}  // namespace

EntryTextTally::EntryTextTally(QTextDocument *document, QObject *parent) : QObject(parent), document_(document) {
  recountAll();
  connect(document, &QTextDocument::contentsChange, this, &EntryTextTally::follow);
}

void EntryTextTally::recountAll() {
  text_ = document_->toPlainText();
  scalars_ = EntryLimits::scalarCount(text_);
  graphemes_ = EntryLimits::graphemeCount(text_);
  irregular_ = hasLoneSurrogate(text_);
}

void EntryTextTally::follow(int position, int removed, int added) {
  // The document counts its closing paragraph separator into some changes
  // (a whole new text); its size says how much text really came and went.
  // A change that does not add up is not patched but read again whole.
  const qsizetype grown = (document_->characterCount() - 1) - text_.size();
  const qsizetype gone = std::min<qsizetype>(removed, text_.size() - position);
  const qsizetype came = gone + grown;
  if (irregular_ || position < 0 || position > text_.size() || added - removed != grown || gone < 0 || came < 0 ||
      came > added) {
    recountAll();
    return;
  }
  const qsizetype start = settledBefore(text_, position);
  const qsizetype end = settledAfter(text_, position + gone);
  const QStringView before = QStringView(text_).sliced(start, end - start);
  scalars_ -= EntryLimits::scalarCount(before);
  graphemes_ -= EntryLimits::graphemeCount(before);
  text_.replace(position, gone, plainSpan(document_, position, came));
  const QStringView after = QStringView(text_).sliced(start, end + grown - start);
  // The halves of a pair sit next to each other, so a half the edit left
  // alone is inside the recounted piece.
  if (hasLoneSurrogate(after)) {
    recountAll();
    return;
  }
  scalars_ += EntryLimits::scalarCount(after);
  graphemes_ += EntryLimits::graphemeCount(after);
}
