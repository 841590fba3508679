/*
 * Runs the sheet from the typed address to the answer. Showing the host builds an entry screen;
 * invitePressed there sends the command on a worker, and the answer comes back to the host, which
 * stores the address and lets transition swap in a result screen. From a result screen the user
 * either returns to a new entry screen or closes the sheet. The children act through
 * parentController, which setCurrentViewController fills in, so a child has to be put in place
 * before its buttons or its viewDidLoad can do anything.
 */
#include "phone/hollin/desktop/app/invite/InviteViewController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/CommandAccepted.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// The heading of a screen, sized from the default font: 10 points become 12.
QLabel *title(QWidget *parent, const char *key) {
  auto *label = new QLabel(l10n::localized(QString::fromLatin1(key)), parent);
  label->setObjectName(QStringLiteral("title"));
  QFont bold = label->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  label->setFont(bold);
  return label;
}

}  // namespace

InviteUserController::InviteUserController(QWidget *parent)
    : QWidget(parent),
      emailTextField_(new QLineEdit(this)),
      inviteButton_(new QPushButton(l10n::localized(QStringLiteral("invite_send")), this)),
      cancelButton_(new QPushButton(l10n::localized(QStringLiteral("dialog_cancel")), this)) {
  setObjectName(QStringLiteral("InviteUserController"));
  auto *column = new QVBoxLayout(this);
  column->addWidget(title(this, "invite_title"));
  emailTextField_->setObjectName(QStringLiteral("emailTextField"));
  emailTextField_->setPlaceholderText(l10n::localized(QStringLiteral("invite_email_placeholder")));
  column->addWidget(emailTextField_);
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  inviteButton_->setObjectName(QStringLiteral("inviteButton"));
  inviteButton_->setDefault(true);
  // The field starts empty without a textChanged signal, so the first state has to be set by hand.
  inviteButton_->setEnabled(false);
  // Return in the field is the invite button's alone: a button that took
  // the focus would otherwise become the sheet's default and close it.
  cancelButton_->setAutoDefault(false);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(inviteButton_);
  column->addLayout(buttons);
  // textChanged also fires for setText, so the button follows text put in by code as well as typed
  // text.
  connect(emailTextField_, &QLineEdit::textChanged, this,
          [this](const QString &text) { inviteButton_->setEnabled(isAddress(text)); });
  connect(inviteButton_, &QPushButton::clicked, this, &InviteUserController::invitePressed);
  // QLineEdit passes Return on to the dialog too, which would click the default button. By then
  // invitePressed has disabled that button, so one key press sends one invitation. A disabled
  // button here means that the text is no address or that an invitation is already under way.
  connect(emailTextField_, &QLineEdit::returnPressed, this, [this] {
    if (inviteButton_->isEnabled()) invitePressed();
  });
  connect(cancelButton_, &QPushButton::clicked, this, &InviteUserController::cancelPressed);
}

bool InviteUserController::isAddress(const QString &text) { return isValidEmail(text); }

void InviteUserController::invitePressed() {
  // Copied out of the field, because the worker's job must not touch a widget.
  const std::string address = emailTextField_->text().toStdString();
  if (!isAddress(emailTextField_->text())) return;
  // Once per invitation: the screen goes as soon as the core has answered.
  inviteButton_->setEnabled(false);
  // Read-only, not disabled: a disabled field hands its focus on, and the
  // Return that sent the invitation would then reach the cancel button.
  emailTextField_->setReadOnly(true);
  // Off the main thread, with the client's deadline: the sheet stays alive
  // while the core answers. Only an accepted invitation is a success.
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::userInitiated), parentController.data(),
      [address] { return commandAccepted(InviteCommand(address)); },
      [address](InviteViewController &host, bool accepted) {
        // Stored before the transition, which closes the sheet when it finds no address. The
        // answer is a plain yes or no, so only Success or Failed comes from here.
        host.email = address;
        host.transition(accepted ? InviteViewController::Result::Success : InviteViewController::Result::Failed);
      });
}

void InviteUserController::cancelPressed() {
  // Null while the screen is used without a host or once the host is gone.
  if (parentController) parentController->reject();
}

// The subclass picks the object name and the text keys; the success screen replaces its sentence
// later, in viewDidLoad.
InviteResultController::InviteResultController(QWidget *parent, const char *name, const char *titleKey,
                                               const char *textKey)
    : QWidget(parent),
      contextText_(new QLabel(l10n::localized(QString::fromLatin1(textKey)), this)),
      returnButton_(new QPushButton(l10n::localized(QStringLiteral("invite_return")), this)),
      doneButton_(new QPushButton(l10n::localized(QStringLiteral("invite_done")), this)) {
  setObjectName(QString::fromLatin1(name));
  auto *column = new QVBoxLayout(this);
  column->addWidget(title(this, titleKey));
  contextText_->setObjectName(QStringLiteral("contextText"));
  // The sentence may hold the typed address, and QLabel would otherwise guess from its characters
  // whether to treat it as rich text.
  contextText_->setTextFormat(Qt::PlainText);
  contextText_->setWordWrap(true);
  column->addWidget(contextText_);
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  returnButton_->setObjectName(QStringLiteral("returnButton"));
  doneButton_->setObjectName(QStringLiteral("doneButton"));
  doneButton_->setDefault(true);
  returnButton_->setAutoDefault(false);
  buttons->addWidget(returnButton_);
  buttons->addWidget(doneButton_);
  column->addLayout(buttons);
  connect(returnButton_, &QPushButton::clicked, this, &InviteResultController::returnToInvitePressed);
  connect(doneButton_, &QPushButton::clicked, this, &InviteResultController::donePressed);
}

void InviteResultController::returnToInvitePressed() {
  // This replaces and so discards the screen whose button was just clicked; the host deletes it
  // later, not during the click.
  if (parentController) parentController->viewDidLoad();
}

void InviteResultController::donePressed() {
  if (parentController) parentController->accept();
}

InviteSuccessfulController::InviteSuccessfulController(QWidget *parent)
    : InviteResultController(parent, "InviteSuccessfulController", "invite_success_title", "") {}

// Needs the host and its stored address, neither of which the constructor has, so transition calls
// it after putting the screen in place.
void InviteSuccessfulController::viewDidLoad() {
  if (parentController && parentController->email)
    contextText_->setText(l10n::localizedFormat(QStringLiteral("account_guest_invite_success_description"),
                                                {QString::fromStdString(*parentController->email)}));
}

InviteExistsController::InviteExistsController(QWidget *parent)
    : InviteResultController(parent, "InviteExistsController", "invite_exists_title", "invite_exists_text") {}

InviteFailedController::InviteFailedController(QWidget *parent)
    : InviteResultController(parent, "InviteFailedController", "invite_failed_title", "invite_failed_text") {}

InviteViewController::InviteViewController(QWidget *parent) : QDialog(parent), containerView_(new QWidget(this)) {
  setObjectName(QStringLiteral("InviteViewController"));
  setWindowTitle(l10n::localized(QStringLiteral("invite_title")));
  setWindowModality(Qt::WindowModal);
  // Closing deletes the sheet, so whoever keeps a pointer to it needs a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  auto *column = new QVBoxLayout(this);
  containerView_->setObjectName(QStringLiteral("containerView"));
  // A layout made with a parent widget installs itself there; setCurrentViewController reaches it
  // through layout().
  new QVBoxLayout(containerView_);
  containerView_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(containerView_);
  setMinimumWidth(380);
}

// Builds the entry screen on the first showing; showing the sheet again keeps the screen it has.
void InviteViewController::showEvent(QShowEvent *event) {
  // The opener sets the subdomain between making the sheet and showing it.
  if (!current_) viewDidLoad();
  QDialog::showEvent(event);
}

// Takes over the child by making it a child of the container. A null child just clears the place.
void InviteViewController::setCurrentViewController(QWidget *child) {
  if (current_) {
    current_->hide();
    containerView_->layout()->removeWidget(current_);
    // Not deleted at once, since the swap can run inside a click handler of this very screen.
    current_->deleteLater();
  }
  current_ = child;
  if (!child) return;
  // A cast across to the second base class; a widget that lacks it is still shown, but gets no way
  // back to the host.
  if (auto *c = dynamic_cast<InviteChildViews *>(child)) c->parentController = this;
  child->setParent(containerView_);
  containerView_->layout()->addWidget(child);
  // Changing the parent hides a widget, so it has to be shown explicitly.
  child->show();
}

void InviteViewController::viewDidLoad() {
  auto *entry = new InviteUserController();
  setCurrentViewController(entry);
  // Handed over anew for each entry screen, as the previous one is dropped with its values.
  entry->subdomain = subdomain;
  entry->emailTextField()->setFocus();
}

void InviteViewController::transition(Result result) {
  if (!email) {
    reject();
    return;
  }
  switch (result) {
    case Result::Success: {
      auto *success = new InviteSuccessfulController();
      setCurrentViewController(success);
      // After the swap, because the sentence is read through parentController.
      success->viewDidLoad();
      break;
    }
    case Result::Exists:
      setCurrentViewController(new InviteExistsController());
      break;
    case Result::Failed:
      setCurrentViewController(new InviteFailedController());
      break;
  }
}
