/*
 * Moves a bar between three fixed heights, hidden, shown and expanded, according to a meeting flag
 * and a drop-down button. The owner sets viewModel and then calls bindViewModel, which reads the
 * flag once and subscribes to its change notice; from then on statusChanged drives the bar. The
 * drop-down only switches between shown and expanded. The view model is held weakly and locked at
 * each use, so binding without one leaves the bar hidden, and join then does nothing.
 */
#include "phone/hollin/desktop/app/chatstab/OngoingMeetingController.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

OngoingMeetingController::OngoingMeetingController(QWidget *parent)
    : QWidget(parent),
      dropdown_(new QPushButton(this)),
      join_(new BoxButton(this)),
      title_(new QLabel(l10n::localized("messages_meetingBar_title"), this)),
      dialText_(new QLabel(this)),
      details_(new QWidget(this)) {
  setObjectName("OngoingMeetingController");
  setAutoFillBackground(true);
  QPalette tint = palette();
  tint.setColor(QPalette::Window, QColor(0xe8, 0xf3, 0xfa));
  setPalette(tint);
  dropdown_->setObjectName("ongoingMeetingDropdownButton");
  dropdown_->setCheckable(true);
  dropdown_->setFlat(true);
  dropdown_->setText(QStringLiteral("▾"));
  dropdown_->setFixedWidth(28);
  join_->setObjectName("ongoingMeetingJoin");
  join_->setFillColor(QColor(0x00, 0x7f, 0xc7));
  join_->setCornerRadius(4);
  auto *joinRow = new QHBoxLayout(join_);
  joinRow->setContentsMargins(14, 6, 14, 6);
  auto *joinLabel = new QLabel(l10n::localized("messages_meetingBar_join"), join_);
  joinLabel->setStyleSheet("color: white;");
  // The label covers the middle of the button, so it lets mouse events through to the button
  // beneath.
  joinLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  joinRow->addWidget(joinLabel);
  dialText_->setObjectName("dialText");
  dialText_->setWordWrap(true);
  details_->setObjectName("joinDetailsBox");
  auto *detailsColumn = new QVBoxLayout(details_);
  detailsColumn->setContentsMargins(0, 0, 0, 0);
  detailsColumn->addWidget(dialText_);

  auto *top = new QHBoxLayout;
  top->addWidget(title_, 1);
  top->addWidget(join_);
  top->addWidget(dropdown_);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(16, 10, 16, 10);
  column->addLayout(top);
  column->addWidget(details_);
  column->addStretch();

  join_->action = weakAction(this, &OngoingMeetingController::join);
  connect(dropdown_, &QPushButton::clicked, this, [this] { ongoingMeetingDropdownClicked(); });
  setBarHeight(hiddenHeight);
  // No view model can be set yet, so this only puts the bar in its hidden state; the owner binds
  // again after setting one.
  bindViewModel();
}

OngoingMeetingController::~OngoingMeetingController() { observers_.clear(); }

// Every height change goes through here, which keeps height_, the widget and the details in step.
void OngoingMeetingController::setBarHeight(int height) {
  height_ = height;
  setFixedHeight(height);
  // The details show only in the expanded bar.
  details_->setVisible(height == expandedHeight);
}

void OngoingMeetingController::bindViewModel() {
  // The old observers go first, so that binding again does not leave the bar following the
  // previous conversation.
  observers_.clear();
  isVisible_ = false;
  // Besides the height this unchecks the drop-down, so an expanded bar does not carry over to the
  // next conversation.
  hideBar();
  std::shared_ptr<GroupTopbarViewModel> vm = viewModel.lock();
  if (!vm) return;
  updateDialText();
  if (vm->hasActiveMeeting()) {
    isVisible_ = true;
    setBarHeight(shownHeight);
    updateDialText();
  } else {
    isVisible_ = false;
    setBarHeight(hiddenHeight);
    collapseDropdown();
  }
  QPointer<OngoingMeetingController> self(this);
  // Only notices posted for this view model are heard, and the guarded pointer turns a late one
  // into nothing once the bar is gone.
  observers_.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::meetingActiveStatusChanged().name(), vm.get(), [self](const Notification &) {
        if (self) self->statusChanged();
      }));
}

void OngoingMeetingController::hideBar() {
  setBarHeight(hiddenHeight);
  dropdown_->setChecked(false);
}

void OngoingMeetingController::statusChanged() {
  std::shared_ptr<GroupTopbarViewModel> vm = viewModel.lock();
  if (vm && vm->hasActiveMeeting()) {
    showBar();
  } else {
    isVisible_ = false;
    setBarHeight(hiddenHeight);
    collapseDropdown();
  }
}

void OngoingMeetingController::showBar() {
  isVisible_ = true;
  setBarHeight(shownHeight);
  updateDialText();
}

void OngoingMeetingController::updateDialText() {
  std::shared_ptr<GroupTopbarViewModel> vm = viewModel.lock();
  dialText_->setText(
      l10n::format(l10n::localized("messages_meetingBar_room_dial_text"), {vm ? QString::fromStdString(vm->conferenceDn) : QString()}));
}

void OngoingMeetingController::ongoingMeetingDropdownClicked() {
  // A checkable button toggles before it emits clicked, so this is already the new state.
  if (dropdown_->isChecked()) {
    if (isVisible_) setBarHeight(expandedHeight);
  } else {
    collapseDropdown();
  }
}

void OngoingMeetingController::collapseDropdown() {
  // setChecked does not emit clicked, so this does not come back into the click handler.
  dropdown_->setChecked(false);
  setBarHeight(isVisible_ ? shownHeight : hiddenHeight);
}

void OngoingMeetingController::join() {
  if (std::shared_ptr<GroupTopbarViewModel> vm = viewModel.lock()) CallHelper::shared().initiateCall(vm->conferenceId, false);
}
