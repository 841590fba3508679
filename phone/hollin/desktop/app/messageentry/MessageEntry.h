#pragma once
// What the message entry and the attachment sheet share: the field that
// grows with its text to 90 points and then scrolls, the cut at 8000
// Unicode scalars and the over-limit text above 4000, the unsent text kept
// in the view model, the rounded box, the emoji button, and the file drags
// they pass to their container, theirs and those of the views inside them
// that forward drags. MessageBoxController is what the container asks of
// each of its four children.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/models/chatscreens/MessageEntryViewModel.h"
#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

class EntryTextTally;
class MessageEntryContainer;
class MessageEntryTextView;
class QLabel;
class QPushButton;
class QVariantAnimation;

class MessageBoxController {
 public:
  virtual ~MessageBoxController() = default;
  // Held weakly; the container assigns it each time it shows the child.
  virtual void setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) = 0;
  virtual std::shared_ptr<MessageEntryViewModel> viewModel() const = 0;
};

class MessageEntry : public DragRelaying<QWidget>,
                     public ScreenRoot,
                     public MessageBoxController,
                     public DraggingDestination {
  Q_OBJECT
 public:
  static constexpr double minimumLineHeight = 17, maximumFieldHeight = 90, heightAfterSend = 34;
  static constexpr int emojiInsetScrolling = 24, emojiInsetPlain = 9;

  explicit MessageEntry(QWidget *parent = nullptr);
  void setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) override;
  std::shared_ptr<MessageEntryViewModel> viewModel() const override { return viewModel_.lock(); }

  MessageEntryTextView *messageEntryField() const { return field_; }
  QLabel *wordLimitText() const { return wordLimitText_; }
  QPushButton *emojiButton() const { return emojiButton_; }
  // The entry area's height, as the growth rule or a send left it.
  double messageEntryFieldHeight() const { return fieldHeight_; }
  int emojiButtonRightInset() const { return emojiInset_; }
  bool isMessageOverLimit() const { return overLimit_; }
  double lastHeight = 0;
  qsizetype lastNumChars = 0;
  QPointer<MessageEntryContainer> messageEntryContainer;

  virtual void sendMessage() = 0;
  void entryTextDidChange();
  void showWordLimit(qsizetype over);
  void updateEntryFieldHeight(bool force);
  void emojiButtonClicked();

  Qt::DropAction draggingEntered(QDropEvent *event) override;
  Qt::DropAction draggingUpdated(QDropEvent *event) override;
  void draggingExited() override;
  bool performDragOperation(QDropEvent *event) override;

 protected:
  DraggingDestination *dragDestination() override { return this; }
  virtual void bindViewModel() = 0;
  // The rounded box with the field and the emoji button, and the
  // over-limit text under it.
  QWidget *makeEntryBox();
  void setFieldHeight(double height);
  // Empties the field, or puts a text into it, without it counting as an
  // edit (no saved text, no typing notice).
  void clearField() { setFieldText(QString()); }
  void setFieldText(const QString &text);
  // The first steps of a send, shared: the saved text emptied (which tells
  // the core the user stopped typing), nothing while over the limit, white
  // space alone cleared and not sent. Then the text as typed, with the
  // field emptied and logged as sent; an empty field counts as text only
  // where emptyIsText.
  std::optional<QString> takeTextToSend(MessageEntryViewModel &vm, bool emptyIsText);
  std::weak_ptr<MessageEntryViewModel> viewModel_;

 private:
  void placeEmojiButton();
  bool eventFilter(QObject *watched, QEvent *event) override;
  MessageEntryTextView *field_ = nullptr;
  EntryTextTally *tally_ = nullptr;
  QWidget *box_ = nullptr;
  QPushButton *emojiButton_ = nullptr;
  QLabel *wordLimitText_ = nullptr;
  QVariantAnimation *wordLimitSlide_ = nullptr;
  double fieldHeight_ = 0;
  int emojiInset_ = emojiInsetPlain;
  bool overLimit_ = false;
  bool changing_ = false;
};
