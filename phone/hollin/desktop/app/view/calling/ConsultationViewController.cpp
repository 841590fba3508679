/*
 * Drives the panel of a consultation call from the state of that call. stateChanged picks the
 * display for setting up, ringing, answered or ended, and currentState remembers the last one so
 * that the answer is noticed once. Clicks on the mute buttons only send commands; the pictures
 * follow the broadcasts that come back. Leaving goes two ways: addToCall hands the consultation to
 * the view model, while closeConsultationView hangs it up and resumes the main call if that is
 * held. The view is reused, so both clear what the last call left behind.
 */
#include "phone/hollin/desktop/app/view/calling/ConsultationViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
constexpr const char *tag = "VIEW";

// A mute toggle that shows what the models report, not what was clicked.
void muteToggle(BoxToggleButton *b, QLabel *image, const char *on, const char *off, std::function<void()> action) {
  // Stays hidden until showWaitingState, the first state that offers muting.
  b->hide();
  // The new state the button passes is dropped: the action asks for a toggle, and the result
  // arrives through muteChanged or videoMuteChanged.
  b->toggleAction = [action = std::move(action)](bool) { action(); };
  pressFeedback(b);
  b->manualStateChange = true;
  b->associatedImageView = image;
  b->imageOn = callImage(on);
  b->imageOff = callImage(off);
  // The first picture comes from the state the button has now, so a known state must be set before
  // this call.
  showCallImage(image, b->state() ? on : off);
}

QLabel *plainLabel(QWidget *parent, const char *name) {
  auto *l = new QLabel(parent);
  // Names and numbers come from the service: never read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setObjectName(name);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet("color: white;");
  return l;
}
}  // namespace

ConsultationViewController::ConsultationViewController(std::function<int64_t()> clock, VideoGl gl, QWidget *parent)
    : QWidget(parent),
      nameLabel(plainLabel(this, "nameLabel")),
      numberLabel(plainLabel(this, "numberLabel")),
      timeLabel(plainLabel(this, "timeLabel")),
      avatarBox(new AvatarView(this)),
      addToCallButton(new BoxButton(this)),
      addToCallButtonText(plainLabel(addToCallButton, "addToCallButtonText")),
      cancelButton(textBoxButton(l10n::localized("dialog_cancel"), QColor(200, 60, 60), "cancelButton", this)),
      audioMuteButton(new BoxToggleButton(this)),
      audioMuteImage(new QLabel(audioMuteButton)),
      videoMuteButton(new BoxToggleButton(this)),
      videoMuteImage(new QLabel(videoMuteButton)),
      audioOnlyImage(new QLabel(this)),
      callResultLabel(plainLabel(this, "callResultLabel")),
      videoViewMask(new QWidget(this)),
      videoView(new VideoLayer(this, gl)),
      selfView(new VideoLayer(this, gl)),
      clock_(std::move(clock)) {
  setObjectName("consultationView");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("ConsultationViewController { background: rgb(30, 30, 34); }");
  addToCallButton->setObjectName("addToCallButton");
  addToCallButton->setFillColor(QColor(40, 150, 70));
  addToCallButton->setCornerRadius(4);
  addToCallButton->setMinimumSize(140, 32);
  auto *captionLayout = new QHBoxLayout(addToCallButton);
  captionLayout->addWidget(addToCallButtonText);
  audioMuteButton->setObjectName("audioMuteButton");
  videoMuteButton->setObjectName("videoMuteButton");
  for (BoxToggleButton *b : {audioMuteButton, videoMuteButton}) {
    b->setFixedSize(36, 36);
    b->setFillColor(QColor(240, 240, 240));
    b->setCornerRadius(18);
  }
  audioMuteImage->setGeometry(6, 6, 24, 24);
  videoMuteImage->setGeometry(6, 6, 24, 24);
  showCallImage(audioOnlyImage, "micFull");
  audioOnlyImage->setObjectName("audioOnlyImage");
  videoView->setObjectName("consultationVideo");
  selfView->setObjectName("consultationSelfView");
  selfView->hide();
  videoViewMask->setObjectName("videoViewMask");
  videoViewMask->setAttribute(Qt::WA_StyledBackground);
  videoViewMask->setStyleSheet("background: rgba(0, 0, 0, 115);");
  // Clicks pass through the veil to what lies under it.
  videoViewMask->setAttribute(Qt::WA_TransparentForMouseEvents);

  auto *info = new QVBoxLayout;
  info->addStretch(1);
  info->addWidget(avatarBox, 0, Qt::AlignHCenter);
  avatarBox->setObjectName("avatarBox");
  avatarBox->setFixedSize(72, 72);
  info->addWidget(nameLabel);
  info->addWidget(numberLabel);
  info->addWidget(timeLabel);
  info->addWidget(audioOnlyImage, 0, Qt::AlignHCenter);
  info->addWidget(callResultLabel);
  info->addStretch(1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(audioMuteButton);
  buttons->addWidget(videoMuteButton);
  buttons->addWidget(cancelButton);
  buttons->addWidget(addToCallButton);
  buttons->addStretch(1);
  info->addLayout(buttons);
  auto *layout = new QGridLayout(this);
  // Video, veil and labels share one grid cell, so they overlap and only the stacking order
  // decides what is seen.
  layout->addWidget(videoView, 0, 0);
  layout->addWidget(videoViewMask, 0, 0);
  layout->addLayout(info, 0, 0);
  // The video at the bottom, the veil over it, the labels and buttons on top.
  videoViewMask->lower();
  videoView->lower();
  callResultLabel->hide();
  timer.setInterval(1000);
  timer.setTimerType(Qt::PreciseTimer);
  connect(&timer, &QTimer::timeout, this, [this] { timerTick(); });
}

ConsultationViewController::~ConsultationViewController() {
  // The players draw into child widgets, which still exist here and are deleted only after this
  // body.
  selfPlayer.stop();
  videoPlayer.stop();
}

// Goes through the switchboard's sender while there is one; without a view model or a live
// switchboard the command sends itself, so a hang-up still goes out.
void ConsultationViewController::send(const EcapiCommand &command) const {
  std::shared_ptr<SwitchboardViewModel> board = viewModel ? viewModel->switchboard.lock() : nullptr;
  if (board) board->sender().sendAsync(command);
  else command.sendAsync(DispatchQos::userInitiated);
}

// A missing switchboard or video model counts as not muted. The same holds for the microphone
// below.
bool ConsultationViewController::cameraMuted() const {
  std::shared_ptr<SwitchboardViewModel> board = viewModel ? viewModel->switchboard.lock() : nullptr;
  return board && board->videoModel && board->videoModel->muted;
}

bool ConsultationViewController::microphoneMuted() const {
  std::shared_ptr<SwitchboardViewModel> board = viewModel ? viewModel->switchboard.lock() : nullptr;
  return board && board->audioModel() && board->audioModel()->muted;
}

void ConsultationViewController::viewDidLoad() {
  // Runs once however often the host shows the view; a second pass would register the observers
  // again.
  if (loaded_) return;
  loaded_ = true;
  addToCallButton->setEnabled(viewModel && viewModel->consultationType == CallViewModel::ConsultationType::transfer);
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // The callbacks hold a guarded pointer, so a broadcast that arrives after the view is gone does
  // nothing.
  QPointer<ConsultationViewController> self(this);
  observers_.push_back(centre.addObserver(Broadcasts::audioMuteChanged(), nullptr, [self](const MuteState &m) {
    if (self) self->muteChanged(m.muted);
  }));
  observers_.push_back(centre.addObserver(Broadcasts::videoMuteChanged(), nullptr, [self](const MuteState &m) {
    if (self) self->videoMuteChanged(m.muted);
  }));
  // Set before muteToggle below, which chooses the first picture from this state.
  audioMuteButton->setState(microphoneMuted());
  pressFeedback(cancelButton);
  cancelButton->action = weakAction(this, &ConsultationViewController::close);
  muteToggle(videoMuteButton, videoMuteImage, "videoOff", "video", weakAction(this, &ConsultationViewController::toggleVideoMute));
  videoMuteButton->setDisabledAlphaValue(0.3);
  muteToggle(audioMuteButton, audioMuteImage, "micFullOff", "micFull", weakAction(this, &ConsultationViewController::toggleAudioMute));
  addToCallButton->setApplyMaskWhenDisabled(true);
  if (!addToCallButton->disabledMask()) addToCallButton->createMask(addToCallButton->disabledMaskColor());
  addToCallButton->setDisabledMaskColor(QColor::fromRgbF(228 / 255.0f, 228 / 255.0f, 228 / 255.0f, 0.7f));
  pressFeedback(addToCallButton);
  addToCallButton->action = weakAction(this, &ConsultationViewController::addToCall);
  addToCallButton->disabledBorderColors = ColourPair{addToCallButton->borderColor(), QColor(132, 155, 132)};
  selfPlayer.setLayer(videoView);
  videoPlayer.setLayer(videoView);
}

// Called for every update of the consultation, not just for a new state, so each branch must bear
// being repeated.
void ConsultationViewController::stateChanged() {
  if (!viewModel || !viewModel->consultationCallInfo) {
    logError(tag, "stateChanged()", "Call update: Couldn't get consultation call info object!");
    // With no call left, hangup only logs a warning; the view is still reset and the main call
    // resumed.
    closeConsultationView();
    return;
  }
  const uint32_t s = viewModel->consultationCallInfo->state;
  if (s == CallState::inCall || s == CallState::held) {
    // Only the step from ringing to answered starts the timer and the video. Later updates in the
    // call, or a change between held and in call, refresh the details and leave the running time
    // alone.
    if (currentState == CallState::waitingForFarEnd) showConnectedState();
    updateCallDetails();
  } else if (s == CallState::waitingForFarEnd) {
    showWaitingState();
  } else if (s == 6) {
    showEndedState();
  } else {
    showSettingUpState();
  }
  // Stored last, because the branches above compare with the state before.
  currentState = s;
}

void ConsultationViewController::showSettingUpState() {
  // The view is shared by every consultation of the window: until the far
  // end rings, it names the one being set up, never the one before.
  timeLabel->show();
  timeLabel->setText(l10n::localized("call_calling"));
  callResultLabel->hide();
  updateCallDetails();
}

void ConsultationViewController::showWaitingState() {
  videoViewMask->show();
  audioMuteButton->show();
  videoMuteButton->show();
  timeLabel->show();
  timeLabel->setText(l10n::localized("call_calling"));
  callResultLabel->hide();
  addToCallButton->setEnabled(false);
  updateCallDetails();
  if (viewModel->consultationCallInfo->audioOnly) {
    // A voice call has no camera to mute, so the button is shown switched off and disabled.
    audioOnlyImage->show();
    videoMuteButton->setState(false);
    videoMuteButton->setEnabled(false);
  } else {
    // Until the far end answers, the user's own camera fills the large picture.
    selfPlayer.setLayer(videoView);
    if (!cameraMuted()) selfPlayer.start();
    videoMuteButton->setDisabledAlphaValue(0.3);
    videoMuteButton->setEnabled(true);
    videoMuteButton->setState(cameraMuted());
  }
  audioMuteButton->setState(microphoneMuted());
}

void ConsultationViewController::showConnectedState() {
  // Before the voice check, since voice calls show their running time too.
  startTimer();
  if (viewModel->consultationCallInfo->audioOnly) return;
  videoViewMask->hide();
  videoPlayer.start();
  // The large picture now belongs to the far end. The user's camera is stopped before its player
  // moves to the small layer, and started again there only if it isn't muted.
  selfPlayer.stop();
  selfPlayer.setLayer(selfView);
  if (!cameraMuted()) selfPlayer.start();
  selfView->show();
}

void ConsultationViewController::showNameAndAvatar() {
  // The conditional makes a temporary that the reference keeps alive, so c holds its own share of
  // the call info to the end of the method.
  const std::shared_ptr<const CallInfo> &c = viewModel ? viewModel->consultationCallInfo : nullptr;
  // Before the service names the party, the one the user picked.
  if (c && c->name.empty() && !viewModel->consultationPicked.empty())
    nameLabel->setText(QString::fromStdString(viewModel->consultationPicked));
  else
    nameLabel->setText(c ? QString::fromStdString(c->shownName()) : QString());
  numberLabel->setText(c && c->number ? l10n::callerName(QString::fromStdString(*c->number)) : QString());
  if (!c) return;
  const std::shared_ptr<Avatar> shown = c->shownAvatar();
  // Every state update passes here; an avatar equal to the one shown is left in place.
  if (!sameAvatar(avatarBox->avatar(), shown)) avatarBox->setAvatar(shown);
}

void ConsultationViewController::updateCallDetails() {
  showNameAndAvatar();
  nameLabel->show();
  numberLabel->show();
  const std::shared_ptr<const CallInfo> &c = viewModel->consultationCallInfo;
  audioOnlyImage->setVisible(c && c->audioOnly);
  const bool transfer = viewModel->consultationType == CallViewModel::ConsultationType::transfer;
  addToCallButtonText->setText(l10n::localized(transfer ? "call_transferCall_button" : "call_addToCall_button"));
  // The button needs the permission that fits its caption: a call that may join a conference but
  // not be transferred keeps it disabled in a transfer.
  const uint32_t needed = transfer ? CallPermittedActions::transfer : CallPermittedActions::participateInConference;
  addToCallButton->setEnabled(c && (c->permittedActions & needed));
}

void ConsultationViewController::showEndedState() {
  showNameAndAvatar();
  audioOnlyImage->hide();
  callResultLabel->setText(l10n::callFailedReason(viewModel->consultationCallInfo->endState));
  callResultLabel->show();
  addToCallButton->setEnabled(false);
}

// Five minutes and seven seconds give "05:07", twelve and thirty "12:30".
QString ConsultationViewController::timeText(int minutes, int seconds) {
  // Minutes read 00 to 09, then 10 to 99, then with a leading zero again.
  const QString m = minutes >= 10 && minutes <= 99 ? QString::number(minutes) : "0" + QString::number(minutes);
  return m + ":" + QString::asprintf("%02d", seconds);
}

void ConsultationViewController::startTimer() {
  timer.stop();
  // The answer time is the moment the change is noticed here; the ticks only redraw the difference
  // from it.
  answeredAt_ = clock_();
  timer.start();
}

void ConsultationViewController::timerTick() {
  // From the clock, rounded: a late tick shows the right time.
  const int64_t total = (clock_() - answeredAt_ + 500) / 1000;
  minutes = static_cast<int>(total / 60);
  seconds = static_cast<int>(total % 60);
  timeLabel->setText(timeText(minutes, seconds));
}

void ConsultationViewController::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  // A hide that comes from the window system, such as minimising, leaves the timer running.
  if (!event->spontaneous()) timer.stop();
}

void ConsultationViewController::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // The self view sits small at the bottom right of the video.
  selfView->setGeometry(width() - 176, height() - 130, 160, 90);
  selfView->raise();
}

// The part common to both ways out; it sends nothing to either call. Setting the state to 0
// matters for the next consultation: a ringing state left over would make its first answered
// update look like a fresh answer.
void ConsultationViewController::detach() {
  hide();
  // Needed besides hideEvent, which does not come when the view was hidden already.
  timer.stop();
  currentState = 0;
  nameLabel->clear();
  numberLabel->clear();
  timeLabel->clear();
}

// No hang-up and no resume here: the consultation lives on, and the view model joins it to the
// main call.
void ConsultationViewController::addToCall() {
  detach();
  if (viewModel) viewModel->addConsultationToMainCall();
}

void ConsultationViewController::close() {
  logInfo(tag, "close()", "Consultation: Closing view via user action");
  closeConsultationView();
}

// Also the way out when stateChanged finds no call. The consultation's hang-up is sent before the
// main call's resume.
void ConsultationViewController::closeConsultationView() {
  logInfo(tag, "closeConsultationView()", "Consultation: Closing view");
  videoPlayer.stop();
  selfPlayer.stop();
  hangup();
  resetView();
  resumeMainCallIfHeld();
}

void ConsultationViewController::hangup() {
  if (!viewModel || !viewModel->consultationCallInfo) {
    logWarning(tag, "hangup()", "Consultation: Attempted to hangup consultation call, but no id exists!");
    return;
  }
  send(HangupCommand(viewModel->consultationCallInfo->id));
}

void ConsultationViewController::resetView() {
  detach();
  minutes = seconds = 0;
  callResultLabel->hide();
  addToCallButton->setEnabled(false);
}

void ConsultationViewController::resumeMainCallIfHeld() {
  if (!viewModel) return;
  const CallInfo &main = *viewModel->callInfo;
  // A hold by the user is lifted in every kind of call. The call's own hold flag counts only
  // outside a conference, so a conference with callHold set but not selfHold is left as it is.
  if ((!main.isConference && main.callHold) || main.selfHold) send(ResumeCallCommand(main.id));
}

// No button changes here; the picture waits for the broadcast of the new state.
void ConsultationViewController::toggleAudioMute() { send(ToggleAudioMuteCommand()); }

void ConsultationViewController::toggleVideoMute() { send(ToggleVideoMuteCommand()); }

void ConsultationViewController::muteChanged(bool muted) {
  logInfo(tag, "muteChanged", "Audio mute changed");
  audioMuteButton->setState(muted);
}

void ConsultationViewController::videoMuteChanged(bool muted) {
  logInfo(tag, "videoMuteChanged", "Video mute changed");
  videoMuteButton->setState(muted);
  if (muted) selfPlayer.stop();
  else selfPlayer.start();
}
