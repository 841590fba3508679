/*
 * Runs a message field that grows with its text, with an emoji button over it and a warning line
 * below. A text change reaches entryTextDidChange, which cuts text above the hard limit, updates
 * the warning, saves the draft to the view model and measures the height again. EntryTextTally
 * supplies the counts, so it must see an edit first. A new measured height is broadcast as
 * contentPaneWillResize, and file drags are passed on to the container.
 */
#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/TextBoundingSize.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/messageentry/EmojiPicker.h"
#include "phone/hollin/desktop/app/messageentry/EntryLimits.h"
#include "phone/hollin/desktop/app/messageentry/EntryTextTally.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

MessageEntry::MessageEntry(QWidget *parent) : DragRelaying<QWidget>(parent) {}

void MessageEntry::setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) {
  viewModel_ = viewModel;
  if (viewModel) bindViewModel();
}

QWidget *MessageEntry::makeEntryBox() {
  auto *column = new QWidget(this);
  auto *layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  box_ = new QWidget(column);
  box_->setObjectName("messageEntryBox");
  // The look of the box: white, rounded by 4, a grey line of 1.
  box_->setAttribute(Qt::WA_StyledBackground, true);
  box_->setStyleSheet("#messageEntryBox { background: white; border: 1px solid rgb(179, 179, 179); border-radius: 4px; }");
  auto *boxLayout = new QVBoxLayout(box_);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  field_ = new MessageEntryTextView(box_);
  field_->messageEntryController = this;
  // The tally follows contentsChange, which the document emits before the contentsChanged behind
  // textChanged, so its counts are current in entryTextDidChange.
  tally_ = new EntryTextTally(field_->document(), this);
  boxLayout->addWidget(field_);
  emojiButton_ = new QPushButton(namedIcon("emoji"), QString(), box_);
  emojiButton_->setObjectName("emojiButton");
  markImageName(emojiButton_, "emoji");
  emojiButton_->setIconSize(QSize(18, 18));
  emojiButton_->setToolTip(l10n::localized("messages_emoji_tooltip"));
  emojiButton_->setAccessibleName(emojiButton_->toolTip());
  emojiButton_->setFlat(true);
  emojiButton_->setFixedSize(24, 24);
  emojiButton_->setFocusPolicy(Qt::NoFocus);
  connect(emojiButton_, &QPushButton::clicked, this, [this] { emojiButtonClicked(); });
  // The button is in no layout, so a resize of the box has to move it. The filter goes on after
  // the button exists, as placeEmojiButton uses it.
  box_->installEventFilter(this);
  layout->addWidget(box_);
  wordLimitText_ = new QLabel(column);
  wordLimitText_->setObjectName("wordLimitText");
  wordLimitText_->setStyleSheet("color: rgb(200, 40, 40);");
  wordLimitText_->setMaximumHeight(0);
  wordLimitText_->hide();
  layout->addWidget(wordLimitText_);
  wordLimitSlide_ = new QVariantAnimation(this);
  wordLimitSlide_->setObjectName("wordLimitSlide");
  wordLimitSlide_->setDuration(200);
  connect(wordLimitSlide_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant &v) { wordLimitText_->setMaximumHeight(v.toInt()); });
  connect(wordLimitSlide_, &QVariantAnimation::finished, this, [] { broadcast(Broadcasts::contentPaneWillResize()); });
  connect(field_, &QTextEdit::textChanged, this, [this] {
    if (!changing_) entryTextDidChange();
  });
  return column;
}

bool MessageEntry::eventFilter(QObject *watched, QEvent *event) {
  if (watched == box_ && event->type() == QEvent::Resize) placeEmojiButton();
  return QWidget::eventFilter(watched, event);
}

void MessageEntry::placeEmojiButton() {
  if (!box_) return;
  // In a box 40 high the 24-high button sits at y = 8. Raising it keeps it above the field, which
  // fills the box.
  emojiButton_->move(box_->width() - emojiInset_ - emojiButton_->width(), (box_->height() - emojiButton_->height()) / 2);
  emojiButton_->raise();
}

// Adding 0.5 before the cast rounds to the nearest pixel (33.5 gives 34), while fieldHeight_ keeps
// the exact value.
void MessageEntry::setFieldHeight(double height) {
  fieldHeight_ = height;
  field_->setFixedHeight(static_cast<int>(height + 0.5));
}

// changing_ keeps entryTextDidChange from running inside itself when it cuts the text; the tally
// still follows the change. The caller therefore has to see to the warning, draft and height. The
// cursor ends up after the last character, wherever it was.
void MessageEntry::setFieldText(const QString &text) {
  changing_ = true;
  field_->setPlainText(text);
  field_->moveCursor(QTextCursor::End);
  changing_ = false;
}

// Gives the text as typed, untrimmed, and empties the field, or gives nothing: over the limit the
// text stays in the field, while blank text is cleared away. With emptyIsText an empty field gives
// "", but one holding only spaces still gives nothing.
std::optional<QString> MessageEntry::takeTextToSend(MessageEntryViewModel &vm, bool emptyIsText) {
  vm.setSavedMessage("");
  if (overLimit_) return std::nullopt;
  const QString text = field_->toPlainText();
  if (text.trimmed().isEmpty() && !(emptyIsText && text.isEmpty())) {
    clearField();
    setFieldHeight(heightAfterSend);
    return std::nullopt;
  }
  logInfo("VIEW", "sendMessage()", "Sending message to " + vm.convid);
  clearField();
  setFieldHeight(heightAfterSend);
  return text;
}

void MessageEntry::entryTextDidChange() {
  // 9000 letters become 8000 here. The tally has followed the cut by the time the warning is
  // worked out, so it reads 4000 over.
  if (tally_->scalars() > EntryLimits::hardLimit) {
    setFieldText(EntryLimits::cutToHardLimit(tally_->text()));
    QApplication::beep();
  }
  showWordLimit(tally_->scalars() - EntryLimits::sendLimit);
  if (std::shared_ptr<MessageEntryViewModel> vm = viewModel()) vm->setSavedMessage(tally_->text().toStdString());
  updateEntryFieldHeight(false);
}

void MessageEntry::showWordLimit(qsizetype over) {
  if (over < 1) {
    overLimit_ = false;
    wordLimitSlide_->stop();
    wordLimitText_->hide();
    wordLimitText_->setMaximumHeight(0);
    return;
  }
  // Only the step from within the limit to over it starts the slide; further typing changes just
  // the text.
  const bool wasShown = overLimit_;
  overLimit_ = true;
  wordLimitText_->setText(over == 1 ? l10n::localized("messages_send_too_long")
                                    : l10n::localizedFormat("messages_send_too_long_plural", {int64_t{over}}));
  wordLimitText_->show();
  if (wasShown) return;
  wordLimitSlide_->setStartValue(wordLimitText_->maximumHeight());
  wordLimitSlide_->setEndValue(wordLimitText_->sizeHint().height() + 8);
  wordLimitSlide_->start();
}

void MessageEntry::updateEntryFieldHeight(bool force) {
  // Before its first layout the field has no width yet; a resize measures
  // again (forced).
  const double width = std::max(field_->viewport()->width(), 1);
  double h = 2.0 * MessageEntryTextView::verticalInset + textBoundingSize(*field_, width, minimumLineHeight);
  const bool scrolling = h > maximumFieldHeight;
  emojiInset_ = scrolling ? emojiInsetScrolling : emojiInsetPlain;
  field_->setVerticalScrollBarPolicy(scrolling ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  placeEmojiButton();
  if (scrolling) h = maximumFieldHeight;
  const qsizetype chars = tally_->graphemes();
  // Without force the field shrinks only when it has fewer characters than at the last accepted
  // measure: at 60 high with 20 characters, a measure of 40 is ignored at 21 characters and taken
  // at 19.
  if (!force && h < lastHeight && chars >= lastNumChars) return;
  if (h != lastHeight) {
    setFieldHeight(h);
    broadcast(Broadcasts::contentPaneWillResize());
    lastHeight = h;
  }
  lastNumChars = chars;
}

void MessageEntry::emojiButtonClicked() {
  field_->setFocus();
  // The QPointer turns null if the field is deleted while the popup is open. The inserted emoji
  // goes through textChanged like typed text, limits included.
  EmojiPicker::open(emojiButton_, [field = QPointer<MessageEntryTextView>(field_)](const QString &emoji) {
    if (field) field->insertPlainText(emoji);
  });
}

// The container decides about drags over the entry; without one they are refused.
Qt::DropAction MessageEntry::draggingEntered(QDropEvent *event) {
  return messageEntryContainer ? messageEntryContainer->draggingEntered(event) : Qt::IgnoreAction;
}
Qt::DropAction MessageEntry::draggingUpdated(QDropEvent *event) {
  return messageEntryContainer ? messageEntryContainer->draggingUpdated(event) : Qt::IgnoreAction;
}
void MessageEntry::draggingExited() {
  if (messageEntryContainer) messageEntryContainer->draggingExited();
}
bool MessageEntry::performDragOperation(QDropEvent *event) {
  return messageEntryContainer && messageEntryContainer->performDragOperation(event);
}
