/*
 * Translates keys and pasted data for the controller that owns the field: Return becomes a send, a
 * local file or a picture becomes the view model's attachment, and what remains goes in as plain
 * text. The controller pointer starts null and is checked before use in keys, resizes and pastes,
 * so the field also works as a bare text box.
 */
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>

#include "phone/hollin/desktop/app/attachments/Attachment.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"

namespace {

// Picture formats taken from the clipboard as bytes, first found first.
const char *const pictureFormats[] = {"image/png", "image/jpeg", "image/tiff", "image/bmp", "image/gif"};

}  // namespace

MessageEntryTextView::MessageEntryTextView(QWidget *parent) : DragRelaying<QTextEdit>(parent) {
  setObjectName("messageEntryField");
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont f = font();
  f.setPixelSize(14);
  setFont(f);
  // With no document margin the viewport margins are the whole inset, so text starts at the
  // viewport's origin, where paintEvent draws the placeholder. A field 300 wide leaves 300 - 8 -
  // 38 = 254 for text.
  document()->setDocumentMargin(0);
  setViewportMargins(leftInset, verticalInset, rightInset, verticalInset);
  setStyleSheet("QTextEdit { background: transparent; }");
  viewport()->setAutoFillBackground(false);
  placeholder_ = l10n::localized("messages_send_placeholder");
  // Drags go to the controller; the field takes none of its own.
  setAcceptDrops(true);
}

void MessageEntryTextView::paintEvent(QPaintEvent *event) {
  QTextEdit::paintEvent(event);
  if (!document()->isEmpty()) return;
  QPainter p(viewport());
  p.setPen(QColor(Qt::lightGray));
  p.setFont(font());
  p.drawText(QRect(0, 0, viewport()->width(), viewport()->height()), Qt::AlignLeft | Qt::AlignTop, placeholder_);
}

void MessageEntryTextView::focusInEvent(QFocusEvent *event) {
  viewport()->update();
  QTextEdit::focusInEvent(event);
}

void MessageEntryTextView::resizeEvent(QResizeEvent *event) {
  // Read before the base class handles the event, for comparison afterwards. A change of height
  // alone starts no measuring, since a height is what measuring produces.
  const int oldWidth = viewport()->width();
  QTextEdit::resizeEvent(event);
  // A new width lays the text out anew: measure it, also when it shrinks.
  if (messageEntryController && viewport()->width() != oldWidth) messageEntryController->updateEntryFieldHeight(true);
}

void MessageEntryTextView::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) {
      // QTextEdit's own Shift-Return would put in a line separator character instead of an
      // ordinary break.
      insertPlainText("\n");
      return;
    }
    if (messageEntryController) messageEntryController->sendMessage();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

// Qt asks this to decide whether a paste can be offered. Any address is accepted here, though
// insertFromMimeData makes a file only of a local one and takes the rest as text.
bool MessageEntryTextView::canInsertFromMimeData(const QMimeData *source) const {
  for (const char *format : pictureFormats)
    if (source->hasFormat(format)) return true;
  return source->hasUrls() || QTextEdit::canInsertFromMimeData(source);
}

// Tries a local file, picture bytes, HTML and plain text in that order, and stops at the first
// that works. Without a view model only the text is left.
void MessageEntryTextView::insertFromMimeData(const QMimeData *source) {
  std::shared_ptr<MessageEntryViewModel> vm = messageEntryController ? messageEntryController->viewModel() : nullptr;
  if (vm) {
    // A file: only the first, and only a local one.
    if (source->hasUrls() && !source->urls().isEmpty() && source->urls().first().isLocalFile()) {
      if (std::shared_ptr<Attachment> a = Attachment::fromUrl(source->urls().first())) vm->setAttachment(a);
      // Returns even if no attachment could be made, so a file's address never lands in the field
      // as text.
      return;
    }
    for (const char *format : pictureFormats) {
      if (!source->hasFormat(format)) continue;
      if (std::shared_ptr<Attachment> a = Attachment::fromImageData(source->data(format))) {
        vm->setAttachment(a);
        return;
      }
      // Only the first format present is tried; if its bytes make no picture, the HTML gets its
      // turn.
      break;
    }
    if (source->hasHtml()) {
      if (std::shared_ptr<Attachment> a = Attachment::fromHtml(source->html())) {
        vm->setAttachment(a);
        // The words copied with the picture become the saved text, unless something was typed
        // before: with "mine" in the field, "mine" stays. The field itself is not changed here.
        if (vm->savedMessage().empty()) vm->setSavedMessage(source->text().toStdString());
        return;
      }
    }
  }
  // Plain text only: the field takes no styled text.
  if (source->hasText()) insertPlainText(source->text());
}

DraggingDestination *MessageEntryTextView::dragDestination() { return messageEntryController; }
