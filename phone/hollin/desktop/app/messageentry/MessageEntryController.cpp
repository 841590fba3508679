/*
 * Lays the attach button beside the shared entry box and supplies the steps the base class leaves
 * open: filling the field from the saved text, and sending. Typed text passes through
 * takeTextToSend to the view model's queue. A chosen file is not sent from here but set as the
 * view model's attachment, upon which the container changes to the sheet.
 */
#include "phone/hollin/desktop/app/messageentry/MessageEntryController.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>

#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

MessageEntryController::MessageEntryController(FileChooser chooseFile, QWidget *parent)
    : MessageEntry(parent), chooseFile_(std::move(chooseFile)) {
  setObjectName("MessageEntryController");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#MessageEntryController { background: rgb(236, 238, 242); }");
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  attachButton_ = new BoxButton(this);
  attachButton_->setObjectName("attachButton");
  attachButton_->setFixedSize(28, 28);
  auto *clip = new QLabel(attachButton_);
  clip->setObjectName("attachImage");
  markImageName(clip, "attach");
  clip->setPixmap(namedImage("attach", QSize(20, 20)));
  clip->setAlignment(Qt::AlignCenter);
  clip->setGeometry(0, 0, 28, 28);
  attachButton_->hide();
  attachButton_->action = weakAction(this, &MessageEntryController::attachClicked);
  row->addWidget(attachButton_, 0, Qt::AlignBottom);
  row->addWidget(makeEntryBox(), 1);
  setAcceptDrops(true);
  if (!chooseFile_)
    chooseFile_ = [](QWidget *parent) {
      // Files only; the portal's document paths are local files too. The
      // user's own folder, never the folder the program was started from.
      return QFileDialog::getOpenFileName(parent, "Attach a file", QDir::homePath());
    };
  updateEntryFieldHeight(true);
}

void MessageEntryController::showEvent(QShowEvent *event) {
  MessageEntry::showEvent(event);
  // The constructor measured before the layout had given the field its real width, so the height
  // is worked out again here.
  updateEntryFieldHeight(true);
}

void MessageEntryController::bindViewModel() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  // Replaces whatever the field held, and does not count as typing.
  setFieldText(QString::fromStdString(vm->savedMessage()));
  updateEntryFieldHeight(true);
  if (window()) messageEntryField()->setFocus();
  attachButton_->setVisible(vm->attachmentsEnabled);
}

void MessageEntryController::sendMessage() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!vm) return;
  // With false an empty field yields no text, so Return in an empty entry sends nothing.
  if (std::optional<QString> text = takeTextToSend(*vm, false)) vm->sendText(text->toStdString());
}

void MessageEntryController::attachClicked() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!vm) return;
  // The local shared pointer keeps the view model alive while the panel is open, and the file goes
  // to the conversation that was clicked in, even if the strip has since moved to another.
  const QString chosen = chooseFile_(this);
  // Cancelling the panel gives an empty path.
  if (chosen.isEmpty()) return;
  if (std::shared_ptr<Attachment> a = Attachment::fromPath(chosen)) vm->setAttachment(a);
}
