#pragma once
// The text field of the entry and of the attachment sheet: a grey
// placeholder while empty, room on the right for the emoji button, Return
// to send and Shift- or Alt-Return for a line break, pasted files and
// pictures turned into the conversation's attachment instead of text, and
// every drag handed to its controller (the field takes none itself).

#include <QTextEdit>

#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

class MessageEntry;

class MessageEntryTextView : public DragRelaying<QTextEdit> {
  Q_OBJECT
 public:
  explicit MessageEntryTextView(QWidget *parent = nullptr);
  MessageEntry *messageEntryController = nullptr;
  static constexpr int leftInset = 8, rightInset = 38, verticalInset = 6;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool canInsertFromMimeData(const QMimeData *source) const override;
  void insertFromMimeData(const QMimeData *source) override;
  DraggingDestination *dragDestination() override;
  void focusInEvent(QFocusEvent *event) override;

 private:
  QString placeholder_;
};
