#pragma once
// The entry's plain text and its lengths, kept up to date edit by edit: a
// keystroke in a long draft recounts a few characters around the change,
// not the whole text, and never asks the document for all of it again.

#include <QObject>
#include <QString>

class QTextDocument;

class EntryTextTally : public QObject {
  Q_OBJECT
 public:
  // Follows the document's edits from now on; the document outlives it.
  explicit EntryTextTally(QTextDocument *document, QObject *parent = nullptr);
  // What the document's toPlainText() gives.
  const QString &text() const { return text_; }
  qsizetype scalars() const { return scalars_; }
  qsizetype graphemes() const { return graphemes_; }

 private:
  void follow(int position, int removed, int added);
  void recountAll();
  QTextDocument *document_;
  QString text_;
  qsizetype scalars_ = 0, graphemes_ = 0;
  // Holds half a surrogate pair somewhere: recounted whole until it does not.
  bool irregular_ = false;
};
