/*
 * Shows one pending attachment and sends it with its message, with the view model holding both the
 * saved text and the attachment. Binding copies that state into the widgets, and a picture's
 * thumbnail is filled in later from a worker. Sending takes the text out of the entry and finishes
 * in a callback, which acts only while the sheet and the view model still live and the same
 * attachment is still set. Success and closing both end by clearing the attachment and the
 * thumbnail row, while failure keeps them for another try.
 */
#include "phone/hollin/desktop/app/messageentry/AttachmentMessageController.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/messageentry/AttachmentThumbnails.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

namespace {

// Builds a 28 by 28 button with a 20 by 20 picture centred on it, which leaves 4 on each side. The
// label is named after the button, so "closeButton" gets "closeButtonImage". The parent owns the
// button, and the button owns the label.
BoxButton *imageButton(const char *image, const char *name, const QString &text, QWidget *parent) {
  auto *button = new BoxButton(parent);
  button->setObjectName(name);
  button->setFixedSize(28, 28);
  button->setToolTip(text);
  button->setAccessibleName(text);
  auto *label = new QLabel(button);
  label->setObjectName(QString(name) + "Image");
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(0, 0, 28, 28);
  // The label covers the whole button, so without this it would be the widget under the mouse
  // instead of the button.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setPixmap(namedImage(image, QSize(20, 20)));
  markImageName(label, image);
  return button;
}

// Decoded no larger than this before the square is cut: enough for a
// 120-point thumbnail on any screen.
constexpr int thumbnailDecodeSide = 480;

}  // namespace

AttachmentMessageController::AttachmentMessageController(QWidget *parent) : MessageEntry(parent) {
  setObjectName("AttachmentMessageController");
  // A QWidget subclass does not paint a style sheet background without this attribute. The
  // selector goes by object name, so the colour is not applied to the child widgets.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#AttachmentMessageController { background: rgb(236, 238, 242); }");
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(10, 8, 10, 8);
  auto *top = new QHBoxLayout();
  dialogTitle_ = new QLabel(this);
  dialogTitle_->setObjectName("dialogTitle");
  QFont bold = dialogTitle_->font();
  bold.setBold(true);
  dialogTitle_->setFont(bold);
  closeButton_ = imageButton("close", "closeButton", l10n::localized("dialog_cancel"), this);
  closeButton_->action = weakAction(this, &AttachmentMessageController::closeClicked);
  top->addWidget(dialogTitle_, 1);
  top->addWidget(closeButton_);
  column->addLayout(top);
  thumbnailRow_ = new QWidget(this);
  thumbnailStackView_ = new QHBoxLayout(thumbnailRow_);
  thumbnailStackView_->setContentsMargins(0, 0, 0, 0);
  thumbnailStackView_->setAlignment(Qt::AlignHCenter);
  column->addWidget(thumbnailRow_);
  sendFailed_ = new QLabel(this);
  sendFailed_->setObjectName("sendFailedText");
  sendFailed_->setStyleSheet("color: rgb(200, 40, 40);");
  sendFailed_->hide();
  column->addWidget(sendFailed_);
  auto *row = new QHBoxLayout();
  row->addWidget(makeEntryBox(), 1);
  sendButton_ = imageButton("send", "sendButton", l10n::localized("messages_send_button"), this);
  sendButton_->action = weakAction(this, &AttachmentMessageController::sendMessage);
  row->addWidget(sendButton_, 0, Qt::AlignBottom);
  column->addLayout(row);
  setAcceptDrops(true);
  updateEntryFieldHeight(true);
}

// Null when the row is empty. A thumbnail already cleared is not returned either, even while its
// delayed deletion is pending, because its layout item is gone.
QWidget *AttachmentMessageController::thumbnail() const {
  QLayoutItem *item = thumbnailStackView_->count() ? thumbnailStackView_->itemAt(0) : nullptr;
  return item ? item->widget() : nullptr;
}

void AttachmentMessageController::bindViewModel() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  setFieldText(QString::fromStdString(vm->savedMessage()));
  updateEntryFieldHeight(true);
  if (window()) messageEntryField()->setFocus();
  // The old thumbnail and failure line go before the check for an attachment, so a view model
  // without one does not show what the last one left.
  clearThumbnails();
  sendFailed_->hide();
  if (!vm->attachment()) return;
  dialogTitle_->setText(vm->attachment()->isFile ? "Send file" : "Send image");
  addThumbnail(*vm->attachment());
}

// takeAt hands over the layout item but not its widget, which still belongs to the row, so each is
// disposed of separately. The widget is deleted later, from the event loop, in case it is still
// handling an event. takeAt returns null once the layout is empty, which ends the loop.
void AttachmentMessageController::clearThumbnails() {
  while (QLayoutItem *item = thumbnailStackView_->takeAt(0)) {
    if (QWidget *w = item->widget()) w->deleteLater();
    delete item;
  }
}

void AttachmentMessageController::addThumbnail(const Attachment &attachment) {
  if (!attachment.canDisplayThumbnail) {
    auto *file = new FileAttachmentThumbnail(thumbnailRow_);
    file->setFixedSize(thumbnailSide, thumbnailSide);
    file->setFile(QFileInfo(attachment.path).fileName(), QFileIconProvider().icon(QFileInfo(attachment.path)));
    thumbnailStackView_->addWidget(file, 0, Qt::AlignCenter);
    return;
  }
  // The picture passes drops to the sheet: a file dropped on it replaces it.
  auto *view = new DragForwarderImageView(thumbnailRow_);
  view->setObjectName("imageThumbnail");
  view->setFixedSize(thumbnailSide, thumbnailSide);
  view->setAlignment(Qt::AlignCenter);
  view->setAutoFillBackground(true);
  QPalette white = view->palette();
  white.setColor(QPalette::Window, Qt::white);
  view->setPalette(white);
  // An ellipsis holds the place until the worker is done: a picture replaces it, and a failed read
  // leaves a blank white square.
  view->setText(QString::fromUtf8("\u2026"));
  thumbnailStackView_->addWidget(view, 0, Qt::AlignCenter);
  // The worker gets its own copy of the path, since the attachment reference may not outlive this
  // call.
  const QString path = attachment.path;
  // Decoded scaled and off the GUI thread; a thumbnail replaced meanwhile
  // is gone and the late picture is dropped.
  auto decode = [path] {
    std::string why;
    std::optional<QImage> picture =
        BoundedImageReader::read(path, {Attachment::maxPictureBytes, thumbnailDecodeSide}, &why);
    // A null image tells the owner's side that the read failed, with the reason beside it. The
    // worker returns a QImage because a QPixmap belongs to the GUI thread, where it is made below.
    return std::pair(picture ? thumbnailSquare(*picture) : QImage(), why);
  };
  runOnWorkerThenOwner(globalQueue(DispatchQos::userInitiated), view, decode, [](QLabel &target, const auto &result) {
    const auto &[square, why] = result;
    if (square.isNull()) {
      target.setText(QString());
      logWarning("VIEW", "addThumbnail(for:)", "No thumbnail: " + why);
      return;
    }
    target.setPixmap(QPixmap::fromImage(
        square.scaled(thumbnailSide, thumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  });
}

// A send already under way is not stopped here, but its callback finds the attachment changed and
// leaves the sheet alone.
void AttachmentMessageController::closeClicked() {
  if (std::shared_ptr<MessageEntryViewModel> vm = viewModel()) vm->setAttachment(nullptr);
  clearThumbnails();
}

void AttachmentMessageController::sendMessage() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!vm) return;
  std::optional<QString> taken = takeTextToSend(*vm, true);
  if (!taken) return;
  const QString text = *taken;
  std::shared_ptr<Attachment> attachment = vm->attachment();
  if (!attachment) return;
  sendFailed_->hide();
  // Neither pointer keeps its object alive, so a slow send does not prolong the life of the sheet
  // or the view model.
  QPointer<AttachmentMessageController> self(this);
  std::weak_ptr<MessageEntryViewModel> weak = vm;
  const std::string convid = vm->convid;
  // The callback holds the attachment itself, so its address cannot be reused by a newer one while
  // the two are compared. The conversation id and text are copies from the moment of sending.
  attachment->send(text.toStdString(), convid, [self, weak, attachment, convid, text](bool ok) {
    std::shared_ptr<MessageEntryViewModel> still = weak.lock();
    // Only the sheet of the file that was sent is closed or marked.
    if (!self || !still || still->attachment() != attachment) return;
    self->sendCompleted(ok, convid, text);
  });
}

void AttachmentMessageController::sendCompleted(bool ok, const std::string &convid, const QString &message) {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!ok) {
    // Nothing is lost: the file stays, and so does its message.
    logError("VIEW", "sendMessage()", "The file for " + convid + " was not sent");
    sendFailed_->setText(l10n::localized("attachments_sendFailed_text"));
    sendFailed_->show();
    // The text was taken from the entry when sending began, so it is put back here, in the field
    // and the view model alike. If another message has been saved meanwhile, that one stays and
    // the unsent text does not overwrite it.
    if (vm && vm->savedMessage().empty() && !message.isEmpty()) {
      setFieldText(message);
      vm->setSavedMessage(message.toStdString());
      updateEntryFieldHeight(true);
    }
    return;
  }
  if (vm) vm->setAttachment(nullptr);
  clearThumbnails();
  // Announced last, so listeners find the attachment already cleared, and under the id of the
  // conversation the file was sent to.
  broadcast(Broadcasts::messageCommandSent(), ChatChange{convid});
}
