/*
 * Builds two fixed-height grey banners, one with a button that sends a join command and one with a
 * line of text chosen from the entry's state. Both hold the view model weakly, so a click or an
 * update does nothing once it is gone.
 */
#include "phone/hollin/desktop/app/messageentry/EntryBanners.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {

void bannerLook(QWidget *banner, const char *name) {
  banner->setObjectName(name);
  // A QWidget subclass paints a style sheet background only with this attribute. The #name
  // selector below keeps the grey off the child widgets.
  banner->setAttribute(Qt::WA_StyledBackground, true);
  // Generic grey 0.5.
  banner->setStyleSheet(QString("#%1 { background: rgb(128, 128, 128); }").arg(name));
  banner->setFixedHeight(RejoinGroupController::bannerHeight);
}

}  // namespace

RejoinGroupController::RejoinGroupController(QWidget *parent)
    : QWidget(parent), rejoinButton_(new QPushButton(l10n::localized("messages_rejoin_button"), this)) {
  bannerLook(this, "RejoinGroupController");
  rejoinButton_->setObjectName("rejoinButton");
  auto *layout = new QHBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(rejoinButton_);
  layout->addStretch(1);
  connect(rejoinButton_, &QPushButton::clicked, this, [this] { rejoin(); });
}

void RejoinGroupController::rejoin() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!vm) return;
  // The id is read now, on the GUI thread; the job needs nothing else.
  JoinGroupCommand(vm->convid).sendAsync(DispatchQos::userInitiated);
}

MessageDisabledController::MessageDisabledController(QWidget *parent) : QWidget(parent), message_(new QLabel(this)) {
  bannerLook(this, "MessageDisabledController");
  message_->setObjectName("message");
  message_->setStyleSheet("color: white;");
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  auto *layout = new QHBoxLayout(this);
  layout->addWidget(message_);
}

// A null view model replaces the old one but leaves its text standing.
void MessageDisabledController::setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) {
  viewModel_ = viewModel;
  if (viewModel) updateMessage();
}

// Reads the state once, so it has to be called again when the state changes. States other than
// these two leave the label as it was.
void MessageDisabledController::updateMessage() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!vm) return;
  if (vm->state == MessageEntryState::leftPrivateGroup) message_->setText(l10n::localized("messages_rejoin_private"));
  else if (vm->state == MessageEntryState::disabled) message_->setText(l10n::localized("messages_messagingDisabled_text"));
}
