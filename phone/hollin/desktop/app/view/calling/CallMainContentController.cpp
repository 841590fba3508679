#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"

#include <QResizeEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"

CallMainContentController::CallMainContentController(QWidget *parent)
    : QWidget(parent),
      remoteLayer_(new VideoLayer(this)),
      selfLayer_(new VideoLayer(this)),
      status_(new QLabel(this)),
      hangupButton_(new QPushButton(l10n::localized("call_hangup_button"), this)) {
  setObjectName("callMainContent");
  remoteLayer_->setObjectName("remoteVideo");
  selfLayer_->setObjectName("selfView");
  status_->setObjectName("callStatus");
  hangupButton_->setObjectName("hangupButton");
  // No default button: Return in the call window is a key, not a hang-up.
  hangupButton_->setAutoDefault(false);
  hangupButton_->setFocusPolicy(Qt::NoFocus);
  selfLayer_->setFill(true);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->addWidget(remoteLayer_, 1);
  layout->addWidget(status_, 0, Qt::AlignHCenter);
  layout->addWidget(hangupButton_, 0, Qt::AlignHCenter);
  remoteVideo_.setLayer(remoteLayer_);
  selfView_.setLayer(selfLayer_);
  connect(hangupButton_, &QPushButton::clicked, this, [this] { hangup(); });
  selfLayer_->raise();
}

CallMainContentController::~CallMainContentController() = default;

void CallMainContentController::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  placeSelfView();
}

void CallMainContentController::placeSelfView() {
  const int w = std::max(80, width() / 5), h = w * 3 / 4;
  selfLayer_->setGeometry(width() - w - 12, 12, w, h);
}

void CallMainContentController::startVideo() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  const bool video = vm && !vm->callInfo->audioOnly;
  remoteLayer_->setVisible(true);
  selfLayer_->setVisible(video);
  if (!video) return;
  if (selfView_.state() != StreamPlayer::PlaybackState::running) selfView_.start();
  if (remoteVideo_.state() != StreamPlayer::PlaybackState::running) remoteVideo_.start();
}

void CallMainContentController::showOutgoingCall() {
  status_->setText(l10n::localized("call_status_calling"));
  hangupButton_->setVisible(true);
  startVideo();
}

void CallMainContentController::showCallConnected() {
  status_->clear();
  hangupButton_->setVisible(true);
  startVideo();
}

void CallMainContentController::showCallOnHold() {
  status_->setText(l10n::localized("call_status_onHold"));
  remoteLayer_->setHeld(true);
}

void CallMainContentController::showCallResumed() {
  status_->clear();
  remoteLayer_->setHeld(false);
}

void CallMainContentController::showCallEnded() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  status_->setText(l10n::callFailedReason(vm ? vm->callInfo->endState : std::nullopt));
  hangupButton_->setVisible(false);
  stopPlayers();
}

void CallMainContentController::callUpdate() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  if (vm && vm->isConnected() && !vm->callInfo->audioOnly) startVideo();
}

void CallMainContentController::resetForNewCall() {
  remoteLayer_->setHeld(false);
  status_->clear();
  hangupButton_->setVisible(true);
  stopPlayers();
}

void CallMainContentController::hangup() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  if (!vm) return;
  logInfo("CALL", "hangup()", "Hanging up call " + std::to_string(vm->callInfo->id));
  vm->hangupAllCalls();
}

void CallMainContentController::stopPlayers() {
  for (StreamPlayer *p : {&selfView_, &remoteVideo_, &localScreen_, &sharedContent_})
    if (p->state() != StreamPlayer::PlaybackState::stopped) p->stop();
}
