/*
 * Builds and runs the pane of a call: the remote, own and shared pictures, with bars, caller box
 * and warnings over them. The constructor makes the widgets, colours them and then wires them;
 * after that, broadcasts and the call-step methods, from resetForNewCall() to callUpdate(), change
 * buttons, stream players and visibility. Many of these steps end in placeChildren(), which works
 * out the geometry by hand from the pane's size and the two bar offsets. The view model is held
 * weakly, so methods lock it for each use and must cope with null.
 */
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"

#include <array>

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/KeypadController.h"
#include "phone/hollin/desktop/app/view/calling/MainVideoLayer.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"

namespace {
constexpr const char *tag = "CALL";
constexpr int topBarHeight = 48, bottomBarHeight = 56;

// A soft shadow under a picture or bar, painted by a sibling behind it:
// effects on GL surfaces do not draw.
class DropShadow : public QWidget {
 public:
  // Transparent to the mouse, so that a move or click over the shadow reaches whatever lies under
  // it.
  explicit DropShadow(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  // Takes the target's box, 3 wider on either side and 6 longer below: a target of 100 x 50 at
  // (10, 20) gives 106 x 56 at (7, 20). It copies once and does not watch the target, so it has to
  // be called again after a move, show or hide.
  void follow(const QWidget *target) {
    setGeometry(target->geometry().adjusted(-3, 0, 3, 6));
    setVisible(target->isVisible());
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Three rectangles, each one pixel larger on every side than the one before, are laid over
    // each other, so a translucent colour builds up darker in the middle than at the rim. The
    // insets for left, top, right and bottom go from 3, 6, 3, 3 to 1, 4, 1, 1.
    for (int i = 0; i < 3; ++i)
      p.fillRect(rect().adjusted(3 - i, 3 + 3 - i, -(3 - i), -(3 - i)), Colours::callShadow());
  }
};

}  // namespace

CallMainContentController::CallMainContentController(const CallScreenSeams &seams, QWidget *parent)
    : QWidget(parent),
      audioLevels_(seams.audioLevels),
      permissions_(permissionsOrDesktop(seams.permissions)),
      videoGl_(seams.videoGl) {
  // Without a level source in the seams, the levels come from the softphone library, which fills
  // the caller's array of three.
  if (!audioLevels_) audioLevels_ = [](int32_t levels[3]) { softphone_video_get_audio_levels(levels); };
  setObjectName("callMainContent");
  background = this;
  // The order matters: applyColours() and wire() use the widgets that layOut() creates.
  layOut();
  applyColours();
  wire();
  logInfo(tag, "viewDidLoad()", "CallMainContentController initialized.");
}

void CallMainContentController::layOut() {
  // The video container is made first and so lies lowest among the pane's children.
  layOutVideo();
  layOutCallInformation();
  onHoldBox = new QWidget(this);
  onHoldBox->setObjectName("onHoldBox");
  onHoldBox->setAttribute(Qt::WA_StyledBackground);
  onHoldStatus = new QLabel(l10n::localized("call_status_onHold"), onHoldBox);
  onHoldStatus->setObjectName("onHoldStatus");
  onHoldName = new QLabel(onHoldBox);
  onHoldName->setObjectName("onHoldName");
  auto *hold = new QVBoxLayout(onHoldBox);
  hold->addWidget(onHoldStatus, 0, Qt::AlignHCenter);
  hold->addWidget(onHoldName, 0, Qt::AlignHCenter);
  onHoldBox->hide();

  buildBars();
  buildOverlays();

  keypadViewController = new KeypadController;
  keypadViewController->setObjectName("keypadViewController");
  keypadPopover = new PopoverWindow(keypadViewController, this);
  keypadPopover->setObjectName("keypadPopover");
  screenShareViewController = new ScreenShareViewController(this);
  callEndBar->hide();
  callInformationBox->hide();
  callEndedText->hide();
  shareView->hide();
  videoViewMask->hide();
  // Filled at the end, since these buttons exist only once buildBars() has run.
  toolbarButtons = {chatButton,       participantsButton,       screenShareButton, keypadButton,
                    recordingButton, conferenceSettingsButton, fullscreenButton};
}

// Siblings stack in the order they are made, so this is the drawing order: remote picture, veil,
// own picture, shared picture. Each shadow is made just before its picture and so lies right
// behind it. placeChildren() finds both shadows by object name, so a new name here must be changed
// there too.
void CallMainContentController::layOutVideo() {
  containerView = new MainVideoLayer(this);
  videoView = new VideoLayer(containerView, videoGl_);
  videoView->setObjectName("remoteVideo");
  videoViewMask = new QWidget(containerView);
  videoViewMask->setObjectName("videoViewMask");
  videoViewMask->setAttribute(Qt::WA_StyledBackground);
  auto *selfShadow = new DropShadow(containerView);
  selfShadow->setObjectName("selfViewShadow");
  selfView = new VideoLayer(containerView, videoGl_);
  selfView->setObjectName("selfView");
  selfView->setFill(true);
  auto *shareShadow = new DropShadow(containerView);
  shareShadow->setObjectName("shareViewShadow");
  shareView = new ShareView(containerView, videoGl_);
}

void CallMainContentController::layOutCallInformation() {
  callInformationBox = new QWidget(this);
  callInformationBox->setObjectName("callInformationBox");
  callAvatar = new AvatarView(callInformationBox);
  callAvatar->setObjectName("callAvatar");
  callAvatar->setFixedSize(96, 96);
  callName = new QLabel(callInformationBox);
  callName->setObjectName("callName");
  callStatusText = new QLabel(callInformationBox);
  callStatusText->setObjectName("callStatusText");
  callEndedText = new QLabel(callInformationBox);
  callEndedText->setObjectName("callEndedText");
  auto *info = new QVBoxLayout(callInformationBox);
  info->addWidget(callAvatar, 0, Qt::AlignHCenter);
  info->addWidget(callName, 0, Qt::AlignHCenter);
  info->addWidget(callStatusText, 0, Qt::AlignHCenter);
  info->addWidget(callEndedText, 0, Qt::AlignHCenter);
}

// The #name selectors tie a rule to the object name given when the widget was made, so that a
// box's background does not spread to the widgets inside it. Renaming such a widget means changing
// its rule as well.
void CallMainContentController::applyColours() {
  using Colours::css;
  videoViewMask->setStyleSheet("background: " + css(Colours::callVideoVeil()) + ";");
  callName->setStyleSheet("color: " + css(Colours::textOnColour()) + "; font-size: 20px;");
  callStatusText->setStyleSheet("color: " + css(Colours::callStatusGrey()) + ";");
  callEndedText->setStyleSheet("color: " + css(Colours::textOnColour()) + ";");
  onHoldBox->setStyleSheet("#onHoldBox { background: " + css(Colours::callHoldVeil()) +
                           "; border-radius: 8px; } QLabel { color: " + css(Colours::textOnColour()) + "; }");
  topBar->setStyleSheet("#topBar { background: " + css(Colours::callBarLight()) + "; }");
  bottomBar->setStyleSheet("#bottomBar { background: " + css(Colours::callBarLight()) + "; border-radius: 10px; }");
  hangupButton->setFillColor(Colours::hangupRed());
  speakerMutedBox->setStyleSheet("#speakerMutedBox { background: " + css(Colours::speakerMutedAmber()) +
                                 "; border-radius: 8px; }");
  videoMuteButton->setDisabledMaskColor(Colours::disabledButtonMask());
  videoMuteButton->setApplyMaskWhenDisabled(true);
  if (!videoMuteButton->disabledMask()) videoMuteButton->createMask(videoMuteButton->disabledMaskColor());
}

void CallMainContentController::wire() {
  // Queued, so the caller box changes on a later turn of the event loop and not in the middle of
  // the layer's own signal. The call may have moved on by then, which showCallerUntilPicture()
  // checks.
  connect(videoView, &VideoLayer::hasPictureChanged, this, [this] { showCallerUntilPicture(); }, Qt::QueuedConnection);
  containerView->watch(videoView);
  containerView->watch(videoViewMask);
  containerView->watch(selfView);
  containerView->mainContentController = this;
  keypadViewController->sendDigits = [this](const std::string &digits) {
    // Sent from a worker, not waited for: the core's answer never holds
    // the keypad up; the call's next state tells what came of it.
    if (std::shared_ptr<SwitchboardViewModel> b = board())
      b->sender().sendAsync(keypadCommand(digits));
  };
  connect(keypadPopover, &PopoverWindow::closed, this, [this] { keypadPopoverDidClose(); });
  for (StreamPlayer *p : {&selfPlayer, &sharePlayer, &localPlayer})
    p->changeLayoutDimensionsCallback = [this](int32_t w, int32_t h, uint32_t layout) { changeLayoutDimensions(w, h, layout); };
  shareView->delegate = this;
  // The starting layers. sharePlayer and localPlayer draw into the same one, and selfPlayer moves
  // between videoView and selfView as a call goes from ringing to connected.
  videoPlayer.setLayer(videoView);
  selfPlayer.setLayer(selfView);
  sharePlayer.setLayer(shareView);
  localPlayer.setLayer(shareView);

  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // A broadcast may outlive the pane, so each callback tests this guarded pointer before it
  // touches a member. The registrations kept in observers_ are dropped in the destructor.
  QPointer<CallMainContentController> self(this);
  auto on = [&](const NotificationName &name, std::function<void(const Notification &)> f) {
    observers_.push_back(centre.addObserver(name, nullptr, [self, f](const Notification &n) {
      if (self) f(n);
    }));
  };
  auto onMute = [&](const TypedNotificationName<MuteState> &name, void (CallMainContentController::*f)(bool)) {
    observers_.push_back(centre.addObserver(name, nullptr, [self, f](const MuteState &m) {
      if (self) (self.data()->*f)(m.muted);
    }));
  };
  onMute(Broadcasts::audioMuteChanged(), &CallMainContentController::muteChanged);
  onMute(Broadcasts::videoMuteChanged(), &CallMainContentController::videoMuteChanged);
  on(Broadcasts::screenShareLocal(), [this](const Notification &) { screenShareLocal(); });
  on(Broadcasts::screenShareRemote(), [this](const Notification &) { screenShareRemote(); });
  on(Broadcasts::screenShareEnded(), [this](const Notification &) { screenShareEnded(); });
  // A broadcast that carries no error value changes nothing here.
  observers_.push_back(centre.addObserver(Broadcasts::audioErrorChanged(), nullptr, [self](const AudioError &e) {
    if (self && e.error) self->applyAudioError(*e.error);
  }));
  on(Broadcasts::deviceCamerasChanged(), [this](const Notification &) { updateCameraError(); });

  setMouseTracking(true);
  // The pane filters its own events too, so pointer moves over its bare parts take the same path
  // through eventFilter() as moves over its children.
  installEventFilter(this);
  trackPointer(containerView);
  for (QWidget *w : {static_cast<QWidget *>(videoView), videoViewMask, static_cast<QWidget *>(selfView),
                     static_cast<QWidget *>(shareView), callInformationBox})
    trackPointer(w);
  // The bars have tracked the mouse since they were built, so they need just the filter, which
  // also brings the Enter and Leave events that eventFilter() looks for.
  topBar->installEventFilter(this);
  bottomBar->installEventFilter(this);

  // The numbers 0, 1 and 3 go to the core as they are and are also what
  // updateConferenceLayoutMenu() compares with, so the two places must change together.
  connect(confSettingsLargeSpeaker, &QAction::triggered, this, [this] { chooseLayout(0); });
  connect(confSettingsEqualSized, &QAction::triggered, this, [this] { chooseLayout(1); });
  connect(confSettingsSpeakerOnly, &QAction::triggered, this, [this] { chooseLayout(3); });
  connect(confSettingsKeypad, &QAction::triggered, this, [this] { confSettingsKeypadClicked(); });
  connect(conferenceSettingsMenu, &QMenu::aboutToHide, this, [this] { menuDidClose(); });
  speakerUnmuteButton->action = weakAction(this, &CallMainContentController::speakerUnmuteButtonPressed);
  setUpToolbarButtons();
  setupCallEndBar();
  // One shot after 2000 ms: starting it again begins the wait anew, and hideToolbars() runs once
  // when it ends.
  hideActionBarWorkItem.setSingleShot(true);
  hideActionBarWorkItem.setInterval(2000);
  connect(&hideActionBarWorkItem, &QTimer::timeout, this, [this] { hideToolbars(); });
}

// Microphone updates and observers end before the members and child widgets are destroyed, so that
// none of them finds the pane half gone.
CallMainContentController::~CallMainContentController() {
  stopMicLevelUpdates();
  observers_.clear();
}

// Gives a strong pointer, or null once the view model is gone. Keep the result in a local variable
// while using it, as a second call may give null where the first did not.
std::shared_ptr<CallViewModel> CallMainContentController::model() const { return viewModel.lock(); }

// Null if either the call's view model or its switchboard is gone, so callers need to test just
// this one result.
std::shared_ptr<SwitchboardViewModel> CallMainContentController::board() const {
  std::shared_ptr<CallViewModel> vm = model();
  return vm ? vm->switchboard.lock() : nullptr;
}

// Any answer but exactly "allow" counts as no permission.
bool CallMainContentController::cameraAllowed() const {
  return permissions_->permissionStatus(QZPermissions::MediaType::video) == "allow";
}

// Unknown counts as not muted: without a switchboard or a video model this gives false.
bool CallMainContentController::cameraMuted() const {
  std::shared_ptr<SwitchboardViewModel> b = board();
  return b && b->videoModel && b->videoModel->muted;
}

// True only when the device list is known to hold no camera. A negative counter means it is not
// known yet: -1 gives false, while 0 with a null or empty camera list gives true. Callers use the
// answer to keep the own picture hidden.
bool CallMainContentController::cameraMissing() const {
  std::shared_ptr<SwitchboardViewModel> b = board();
  // A capture the core does not list (a camera of the video engine's own)
  // still counts once it gave a picture.
  return !selfHadPicture_ && b && b->devicesModel && b->devicesModel->counter >= 0 &&
         (!b->devicesModel->cameras || b->devicesModel->cameras->devices.empty());
}

// Without tracking, Qt sends mouse moves only while a button is held down; the filter hands them
// on to mouseMoved().
void CallMainContentController::trackPointer(QWidget *w) {
  w->setMouseTracking(true);
  w->installEventFilter(this);
}

void CallMainContentController::buildBars() {
  buildTopBar();
  buildConferenceMenu();
  buildBottomBar();
}

void CallMainContentController::buildTopBar() {
  topBar = new QWidget(this);
  topBar->setObjectName("topBar");
  topBar->setAttribute(Qt::WA_StyledBackground);
  topBar->setMouseTracking(true);
  topBarShadow = new DropShadow(this);
  topBarShadow->setObjectName("topBarShadow");
  leftStackView = new QWidget(topBar);
  leftStackView->setObjectName("leftStackView");
  rightStackView = new QWidget(topBar);
  rightStackView->setObjectName("rightStackView");
  auto *left = new QHBoxLayout(leftStackView), *right = new QHBoxLayout(rightStackView);
  left->setContentsMargins(8, 4, 8, 4);
  right->setContentsMargins(8, 4, 8, 4);
  auto *bar = new QHBoxLayout(topBar);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->addWidget(leftStackView);
  bar->addStretch(1);
  bar->addWidget(rightStackView);

  // A scratch pointer, reused for pictures that are set once here. Labels needed later go to
  // members instead, such as recordingButtonText, which fitTopBarTexts() shows and hides.
  QLabel *image = nullptr;
  chatButton = barButton<BoxToggleButton>("chatButton", leftStackView, &image);
  showCallImage(image, "chat");
  // The count alone would not say whom it counts.
  participantsButton = barButton<BoxToggleButton>("participantsButton", leftStackView, &image, &participantCount);
  showCallImage(image, "participants");
  participantCount->setObjectName("participantCount");
  participantCount->setAlignment(Qt::AlignCenter);
  addParticipantButton = barButton<BoxButton>("addParticipantButton", leftStackView, &image);
  showCallImage(image, "addParticipant");
  transferCallButton = barButton<BoxButton>("transferCallButton", leftStackView, &image);
  showCallImage(image, "transferCall");
  keypadButton = barButton<BoxToggleButton>("keypadButton", leftStackView, &image);
  showCallImage(image, "keypad");
  // The casts give the entries one common type, which a braced list in a loop needs. The order of
  // the list is the order on the bar.
  for (QWidget *w : {static_cast<QWidget *>(chatButton), static_cast<QWidget *>(participantsButton),
                     static_cast<QWidget *>(addParticipantButton), static_cast<QWidget *>(transferCallButton),
                     static_cast<QWidget *>(keypadButton)})
    left->addWidget(w);
  screenShareButton = barButton<BoxToggleButton>("screenShareButton", rightStackView, &screenShareImage, &screenShareText);
  recordingButton =
      barButton<BoxToggleButton>("recordingButton", rightStackView, &recordingButtonImage, &recordingButtonText);
  fullscreenButton =
      barButton<BoxToggleButton>("fullscreenButton", rightStackView, &fullscreenButtonImage, &fullscreenButtonText);
  conferenceSettingsButton = barButton<BoxToggleButton>("conferenceSettingsButton", rightStackView, &image);
  showCallImage(image, "conferenceSettings");
  settingsButton = barButton<BoxButton>("settingsButton", rightStackView, &image);
  showCallImage(image, "settings");
  for (QWidget *w : {static_cast<QWidget *>(screenShareButton), static_cast<QWidget *>(recordingButton),
                     static_cast<QWidget *>(fullscreenButton), static_cast<QWidget *>(conferenceSettingsButton),
                     static_cast<QWidget *>(settingsButton)})
    right->addWidget(w);

  // The pictures alone name nothing: each says what it does on hovering.
  for (auto [button, key] : {std::pair<QWidget *, const char *>{chatButton, "messages_title"},
                             {participantsButton, "call_participants_title"},
                             {addParticipantButton, "call_addToCall_button"},
                             {transferCallButton, "call_transferCall_button"},
                             {keypadButton, "call_layout_keypad"},
                             {conferenceSettingsButton, "meeting_advanced_layout"},
                             {settingsButton, "account_av_settings_button"}})
    button->setToolTip(l10n::localized(key));
}

// The three layouts are checkable but in no action group, so nothing in the menu itself makes them
// exclusive; updateConferenceLayoutMenu() sets all three marks together.
void CallMainContentController::buildConferenceMenu() {
  conferenceSettingsMenu = new QMenu(this);
  conferenceSettingsMenu->setObjectName("conferenceSettingsMenu");
  confSettingsLargeSpeaker = conferenceSettingsMenu->addAction(l10n::localized("call_layout_largeSpeaker"));
  confSettingsEqualSized = conferenceSettingsMenu->addAction(l10n::localized("call_layout_equalSized"));
  confSettingsSpeakerOnly = conferenceSettingsMenu->addAction(l10n::localized("call_layout_speakerOnly"));
  conferenceSettingsMenu->addSeparator();
  confSettingsKeypad = conferenceSettingsMenu->addAction(l10n::localized("call_layout_keypad"));
  for (QAction *a : {confSettingsLargeSpeaker, confSettingsEqualSized, confSettingsSpeakerOnly}) a->setCheckable(true);
  confSettingsLargeSpeaker->setObjectName("confSettingsLargeSpeaker");
  confSettingsEqualSized->setObjectName("confSettingsEqualSized");
  confSettingsSpeakerOnly->setObjectName("confSettingsSpeakerOnly");
  confSettingsKeypad->setObjectName("confSettingsKeypad");
}

void CallMainContentController::buildBottomBar() {
  bottomBar = new QWidget(this);
  bottomBar->setObjectName("bottomBar");
  bottomBar->setAttribute(Qt::WA_StyledBackground);
  bottomBar->setMouseTracking(true);
  auto *bottom = new QHBoxLayout(bottomBar);
  bottom->setContentsMargins(10, 6, 10, 6);
  // No picture is set here for the two mute buttons: muteChanged() and videoMuteChanged() choose
  // it by state. The buttons must exist before buildOverlays(), which hangs the error badge on
  // muteButton.
  muteButton = barButton<BoxToggleButton>("muteButton", bottomBar, &muteImage);
  videoMuteButton = barButton<BoxToggleButton>("videoMuteButton", bottomBar, &videoMuteImage);
  hangupButton = barButton<BoxButton>("hangupButton", bottomBar, &hangupIcon);
  showCallImage(hangupIcon, "hangup");
  hangupButton->setToolTip(l10n::localized("call_hangup_button"));
  leaveMeetingButton =
      textBoxButton(l10n::localized("call_leaveMeeting_title"), Colours::callButtonGrey(), "leaveMeetingButton", bottomBar);
  bottom->addWidget(muteButton);
  bottom->addWidget(videoMuteButton);
  bottom->addWidget(hangupButton);
  bottom->addWidget(leaveMeetingButton);
  // Hidden until callUpdate() finds a connected conference that may be ended for everyone.
  leaveMeetingButton->hide();
}

void CallMainContentController::buildOverlays() {
  speakerMutedBox = new QWidget(this);
  speakerMutedBox->setObjectName("speakerMutedBox");
  speakerMutedBox->setAttribute(Qt::WA_StyledBackground);
  auto *speaker = new QHBoxLayout(speakerMutedBox);
  speaker->addWidget(new QLabel(l10n::localized("call_speakerMuted_warning"), speakerMutedBox));
  speakerUnmuteButton = textBoxButton(l10n::localized("call_speakerMuted_unmute_button"), Colours::speakerUnmuteDark(),
                                      "speakerUnmuteButton", speakerMutedBox);
  speaker->addWidget(speakerUnmuteButton);
  speakerMutedBox->hide();

  // A child of the mute button, so it moves and hides along with it.
  audioErrorBadge = new CircleView(QRect(0, 0, 10, 10), muteButton);
  audioErrorBadge->setObjectName("audioErrorBadge");
  // A device fault: the red of every other alert, not a black dot.
  audioErrorBadge->setFillColor(Colours::badgeRed());
  // The badge is 10 wide, so this is the top right corner: a minimum width of 44 gives x = 34. The
  // minimum is used because the layout has not sized the button yet.
  audioErrorBadge->move(muteButton->minimumWidth() - 10, 0);
  audioErrorBadge->hide();

  callEndBar = new QWidget(this);
  callEndBar->setObjectName("callEndBar");
  auto *end = new QHBoxLayout(callEndBar);
  callEndCallAgainButton = textBoxButton(l10n::localized("call_end_callAgain_button"), Colours::accentBlue(),
                                         "callEndCallAgainButton", callEndBar);
  callEndMessageButton = textBoxButton(l10n::localized("call_end_message_button"), Colours::accentBlue(),
                                       "callEndMessageButton", callEndBar);
  callEndCloseButton =
      textBoxButton(l10n::localized("call_end_close_button"), Colours::callButtonGrey(), "callEndCloseButton", callEndBar);
  end->addWidget(callEndCallAgainButton);
  end->addWidget(callEndMessageButton);
  end->addWidget(callEndCloseButton);
}

void CallMainContentController::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  placeChildren();
}

// A bar too narrow for its captions, beside an open pane, shows the
// pictures alone, each naming itself on hovering, rather than cut words.
void CallMainContentController::fitTopBarTexts() {
  const std::array<QLabel *, 3> captions = {screenShareText, recordingButtonText, fullscreenButtonText};
  // Shown before measuring, because a layout leaves hidden widgets out of its size hint: with the
  // captions still hidden the bar would seem wide enough, and they would come back only to be cut.
  // The bar's new width must already be set, as placeChildren() does.
  for (QLabel *c : captions) c->setVisible(true);
  // With hints of 300 and 420, a bar of 700 is too narrow for the 720 needed and all three
  // captions go; at 720 they stay.
  const bool fits = leftStackView->sizeHint().width() + rightStackView->sizeHint().width() <= topBar->width();
  for (QLabel *c : captions) {
    c->setVisible(fits);
    // The tooltip sits on the caption's parent and is cleared when the words fit, so that nothing
    // is said twice.
    c->parentWidget()->setToolTip(fits ? QString() : c->text());
  }
}

void CallMainContentController::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), Colours::callPaneDark());
}

// Call this after a change of size, text, offset or visibility: the boxes are sized by their
// hints, and the shadows copy the visibility of their pictures here. Later positions build on
// earlier ones, so the order of the steps counts.
void CallMainContentController::placeChildren() {
  const int w = width(), h = height();
  containerView->setGeometry(rect());
  videoView->setGeometry(containerView->rect());
  videoViewMask->setGeometry(containerView->rect());
  // The top right corner, 16 in from both edges: in a pane 1000 wide, a picture 160 wide starts at
  // x = 1000 - 160 - 16 = 824.
  selfView->setGeometry(w - static_cast<int>(selfViewWidth) - 16, 16, static_cast<int>(selfViewWidth),
                        static_cast<int>(selfViewHeight));
  shareView->setGeometry(static_cast<int>(shareViewX), static_cast<int>(shareViewY), static_cast<int>(shareViewWidth),
                         static_cast<int>(shareViewHeight));
  // Comes after both pictures are placed, as follow() copies their geometry.
  if (auto *s = containerView->findChild<DropShadow *>("selfViewShadow")) s->follow(selfView);
  if (auto *s = containerView->findChild<DropShadow *>("shareViewShadow")) s->follow(shareView);
  // An offset of 0 shows the whole bar, and -48 puts it just above the pane.
  const QRect bar(0, topBarConstraint_, w, topBarHeight);
  // Compared before setGeometry(), since afterwards the two would be equal. A new width counts as
  // a move too.
  const bool barMoved = topBar->geometry() != bar;
  topBar->setGeometry(bar);
  fitTopBarTexts();
  topBarShadow->setGeometry(0, topBarConstraint_ + topBarHeight, w, 6);
  bottomBar->adjustSize();
  // At least 160 wide. In a pane of 1000 x 600 with offset 0, the narrowest bar stands at (420,
  // 532), as 600 - 56 - 12 = 532; an offset of 68 puts its top at 600, just below the pane.
  const int bw = std::max(bottomBar->sizeHint().width(), 160);
  bottomBar->setGeometry((w - bw) / 2, h - bottomBarHeight - 12 - bottomBarConstraint_, bw, bottomBarHeight);
  callInformationBox->adjustSize();
  const QSize info = callInformationBox->sizeHint();
  // Centred across, but 30 above the middle. The end bar hangs 12 under this box, so the box has
  // to be placed first.
  callInformationBox->setGeometry((w - info.width()) / 2, (h - info.height()) / 2 - 30, info.width(), info.height());
  callEndBar->adjustSize();
  const QSize end = callEndBar->sizeHint();
  callEndBar->setGeometry((w - end.width()) / 2, callInformationBox->geometry().bottom() + 12, end.width(), end.height());
  onHoldBox->adjustSize();
  onHoldBox->move((w - onHoldBox->width()) / 2, topBarHeight + 24);
  speakerMutedBox->adjustSize();
  // Measured from the bottom bar's new position, so the warning goes up and down with the bar.
  speakerMutedBox->move((w - speakerMutedBox->width()) / 2, bottomBar->y() - speakerMutedBox->height() - 12);
  // Each raise() puts its widget over all its siblings, so callEndBar, the last, ends on top and
  // the video container stays under them all.
  topBar->raise();
  topBarShadow->raise();
  bottomBar->raise();
  onHoldBox->raise();
  speakerMutedBox->raise();
  callInformationBox->raise();
  callEndBar->raise();
  // Emitted last, so that a listener reading positions finds them all settled.
  if (barMoved) emit topBarMoved();
}

// Goes through placeChildren() rather than moving the bar alone, so that its shadow moves too and
// topBarMoved() is emitted.
void CallMainContentController::setTopBarConstraint(int v) {
  topBarConstraint_ = v;
  placeChildren();
}

// A larger value moves the bar down, and the speaker warning above it goes along.
void CallMainContentController::setBottomBarConstraint(int v) {
  bottomBarConstraint_ = v;
  placeChildren();
}

// Sees events of the pane, the video widgets, the bars and, from resetForNewCall() on, the window.
// It only looks on: the base class's answer lets the event go on to its widget.
bool CallMainContentController::eventFilter(QObject *watched, QEvent *event) {
  switch (event->type()) {
    case QEvent::MouseMove:
      mouseMoved();
      break;
    case QEvent::Enter:
      if (watched == topBar || watched == bottomBar) mouseEntered();
      break;
    case QEvent::Leave:
      if (watched == topBar || watched == bottomBar) mouseExited();
      break;
    case QEvent::WindowStateChange:
      // Full screen can also be entered or left by means other than the button, so the button
      // takes its state from the window.
      if (watched == window()) fullscreenButton->setState(window()->isFullScreen());
      break;
    case QEvent::Hide:
      // Top-level pop-ups stay where they were when their window goes.
      if (watched == window() && watched != this) closeWarnings();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// Stops the player before the layer is swapped, so that the change happens with the player at
// rest.
void CallMainContentController::restart(StreamPlayer &player, VideoLayer *layer) {
  stopIfRunning(player);
  player.setLayer(layer);
  player.start();
}

void CallMainContentController::stopIfRunning(StreamPlayer &player) {
  if (player.state() != StreamPlayer::PlaybackState::stopped) player.stop();
}

void CallMainContentController::stopPlayers() {
  for (StreamPlayer *p : {&selfPlayer, &videoPlayer, &localPlayer, &sharePlayer}) stopIfRunning(*p);
}

// Clears what the last call left behind. viewModel must be set before this is called, since
// without it nothing is reset.
void CallMainContentController::resetForNewCall() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  // Done for each call, as the pane may sit in another window by now. Installing the same filter
  // again does not double the events, because Qt just moves it to the front.
  if (QWidget *w = window(); w && w != this) w->installEventFilter(this);
  closeWarnings();
  muteButton->setState(false);
  videoMuteButton->setState(false);
  callEndBar->hide();
  callEndedText->hide();
  callStatusText->clear();
  callStatusText->show();
  chatButton->setState(false);
  participantsButton->setState(false);
  // The last call may have ended on hold and left the picture held.
  videoView->setHeld(false);
  if (cameraAllowed()) {
    videoMuteButton->setEnabled(!vm->callInfo->audioOnly);
    videoMuteButton->disabledAction = nullptr;
  } else {
    // Overrides the state set above: without permission the button shows muted and is disabled,
    // and its disabledAction is the permission alert.
    videoMuteButton->setState(true);
    videoMuteButton->setEnabled(false);
    videoMuteButton->disabledAction = weakAction(this, &CallMainContentController::showCameraPermissionAlert);
  }
  if (std::shared_ptr<SwitchboardViewModel> b = board()) {
    // These are not waited for, so micMuted_ below takes the value the audio model has now;
    // muteChanged() updates it when a change is reported.
    b->sender().sendAsync(SetVideoMuteCommand(false));
    b->sender().sendAsync(SetAudioMuteCommand(false));
    if (b->audioModel()) micMuted_ = b->audioModel()->muted;
    // The pane is made before any call, so the warning for the error the
    // core already reports is shown when a call first comes to it.
    if (b->audioModel() && b->audioModel()->error) applyAudioError(*b->audioModel()->error);
  }
  startMicLevelUpdates();
}

// Shows a call being placed: caller box and bottom bar, with the top bar away and the toolbars
// marked as locked until showCallConnected().
void CallMainContentController::showOutgoingCall() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  vm->callToolbarsAreLocked = true;
  topBar->hide();
  topBarShadow->hide();
  // A pending timer or a running animation could still move the bars later, so both are stopped
  // before the offsets are set.
  hideActionBarWorkItem.stop();
  if (barAnimation_) barAnimation_->stop();
  topBarConstraint_ = -topBarHeight;
  bottomBarConstraint_ = 0;
  placeChildren();
  bottomBar->show();
  callInformationBox->show();
  callEndBar->hide();
  callEndedText->hide();
  fullscreenButton->setState(false);
  showCallStatus(l10n::localized("call_status_calling"));
  callUpdate();
  if (vm->callInfo->audioOnly) return;
  videoView->show();
  // Until the call is connected the own camera fills the main picture, under the veil;
  // showCallConnected() moves it to selfView.
  restart(selfPlayer, videoView);
  videoViewMask->show();
}

void CallMainContentController::showCallConnected() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  vm->callToolbarsAreLocked = false;
  topBar->show();
  topBarShadow->show();
  videoViewMask->hide();
  // callUpdate() sets up the pictures only if the state is already inCall, so they are set up
  // below whatever it did.
  callUpdate();
  if (vm->callInfo->audioOnly) {
    callInformationBox->show();
    videoView->hide();
    selfView->hide();
    shareView->hide();
  } else {
    videoView->show();
    showCallerUntilPicture();
    selfView->setVisible(!cameraMuted() && !cameraMissing());
    // The own camera leaves videoView before videoPlayer starts there, so that the two do not draw
    // into one layer.
    stopIfRunning(selfPlayer);
    selfPlayer.setLayer(selfView);
    videoPlayer.start();
    selfPlayer.start();
  }
  placeChildren();
  showToolbars();
  showPendingAudioWarning();
}

// Brings buttons, texts and pictures in line with callInfo. It may run many times during a call,
// so steps that would disturb a running picture or button are done only on a difference.
void CallMainContentController::callUpdate() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  const CallInfo &info = *vm->callInfo;
  logInfo(tag, "callUpdate()", "Updating call content.");
  updateToolbarState();
  showCaller(info);
  onHoldName->setText(QString::fromStdString(info.shownName()));
  // One more than the list holds: two listed participants show 3, and an empty list shows 1.
  participantCount->setText(QString::number(info.participants.size() + 1));
  screenShareButton->setEnabled(info.canScreenShare);
  recordingButton->setEnabled(info.canRecord);
  // A bit test, so other actions set in the mask do not matter.
  addParticipantButton->setEnabled((info.permittedActions & CallPermittedActions::participateInConference) != 0);
  chatButton->setEnabled(vm->showChatButton);
  if (recordingButton->state() != info.conferenceIsRecording) recordingButton->setState(info.conferenceIsRecording);
  videoMuteButton->setEnabled(!info.audioOnly && cameraAllowed());
  // Without a layout in the info, the marks stay as they are.
  if (info.conferenceLayout) updateConferenceLayoutMenu(*info.conferenceLayout);
  if (info.isTownHall) {
    // In a town hall, role 2 has a working button that follows the audio model, or shows unmuted
    // if there is none. Any other role is held at muted and disabled.
    if (info.role == 2u) {
      std::shared_ptr<SwitchboardViewModel> b = board();
      muteButton->setState(b && b->audioModel() && b->audioModel()->muted);
      muteButton->setEnabled(true);
    } else {
      muteButton->setState(true);
      muteButton->setEnabled(false);
    }
  }
  // Ending a meeting for everyone is offered only where the core allows it.
  leaveMeetingButton->setVisible(info.isConference && info.state == CallState::inCall && info.conferenceShowEndMeeting.value_or(false));
  // Outside a connected call the players are left to other methods, such as showOutgoingCall(),
  // which calls this first and starts the own camera afterwards.
  if (info.state != CallState::inCall) return;
  if (info.audioOnly) {
    callInformationBox->show();
    videoView->hide();
    selfView->hide();
    shareView->hide();
    // Hiding a layer does not stop its player, so a call that turned from video to audio needs
    // this as well.
    stopPlayers();
  } else {
    videoView->show();
    showCallerUntilPicture();
    videoPlayer.start();
    selfView->setVisible(!cameraMuted() && !cameraMissing());
    // An update in mid-call should not interrupt the own picture, so the player is restarted only
    // when it is on another layer, as showOutgoingCall() leaves it.
    if (selfPlayer.layer() == selfView) selfPlayer.start();
    else restart(selfPlayer, selfView);
  }
  placeChildren();
}

// A new text changes the size of the caller box, which then has to be centred again.
void CallMainContentController::showCallStatus(const QString &text) {
  callStatusText->setText(text);
  placeChildren();
}

// The caller box gives way once the remote picture is there and comes back if it goes. Unless this
// is a connected video call, the box stays as other methods set it.
void CallMainContentController::showCallerUntilPicture() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm || vm->callInfo->state != CallState::inCall || vm->callInfo->audioOnly) return;
  callInformationBox->setVisible(!videoView->hasPicture());
  placeChildren();
}

// The own camera is stopped, but the remote stream is just paused. For a connected video call the
// next callUpdate() starts both.
void CallMainContentController::pauseForConsultation() {
  selfPlayer.stop();
  selfView->hide();
  videoPlayer.pause();
}

// The veil and the held mark go together, and showCallResumed() takes both back, so a step added
// here needs its match there.
void CallMainContentController::showCallOnHold() {
  videoViewMask->show();
  videoView->setHeld(true);
  updateToolbarState();
}

void CallMainContentController::showCallResumed() {
  videoViewMask->hide();
  videoView->setHeld(false);
  updateToolbarState();
}

void CallMainContentController::muteChanged(bool muted) {
  micMuted_ = muted;
  logInfo(tag, "muteChanged", std::string("Audio mute changed to ") + (muted ? "true" : "false"));
  std::shared_ptr<CallViewModel> vm = model();
  // Role 3 in a town hall is held at muted: a report of false is kept in micMuted_, but the button
  // stays on and disabled.
  if (vm && vm->callInfo->isTownHall && vm->callInfo->role == 3u) {
    muteButton->setState(true);
    muteButton->setEnabled(false);
  } else {
    muteButton->setState(muted);
  }
  // Taken from the button and not from the argument, so that the picture agrees with a button held
  // at muted: role 3 with a report of false still gets micFullOffTint.
  showCallImage(muteImage, muteButton->state() ? "micFullOffTint" : "micFull");
}

void CallMainContentController::videoMuteChanged(bool muted) {
  // Keeps the muted look that resetForNewCall() gave the button; the unmute command sent there
  // could otherwise lead to a report that switches it back.
  if (!cameraAllowed()) {
    logError(tag, "videoMuteChanged", "Ignoring video mute status changed- no camera permission!");
    return;
  }
  logInfo(tag, "videoMuteChanged", "Video mute changed");
  videoMuteButton->setState(muted);
  showCallImage(videoMuteImage, muted ? "videoOffTint" : "video");
  // Unmuting shows no frame for a camera that is not there. placeChildren() then brings the shadow
  // in line with the picture.
  selfView->setVisible(!muted && !cameraMissing());
  placeChildren();
}

// Checks one entry at most: 1 marks the equal-sized layout and clears the other two, while a
// number without an entry, such as 2, clears all three.
void CallMainContentController::updateConferenceLayoutMenu(uint32_t layout) {
  confSettingsLargeSpeaker->setChecked(layout == 0);
  confSettingsEqualSized->setChecked(layout == 1);
  confSettingsSpeakerOnly->setChecked(layout == 3);
}

void CallMainContentController::chooseLayout(uint32_t layout) {
  // A click toggles a checkable action, so choosing the current layout again would clear its mark;
  // setting all three here puts it back at once.
  updateConferenceLayoutMenu(layout);
  // From a worker: the core's answer never holds up the window; the next
  // call update marks whatever layout the call then has.
  if (std::shared_ptr<SwitchboardViewModel> b = board()) b->sender().sendAsync(ChangeLayoutCommand(layout));
}

void CallMainContentController::confSettingsKeypadClicked() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  // Set before the popover opens, because the popover hangs from a button in the top bar. Its
  // closed signal leads to keypadPopoverDidClose().
  vm->callToolbarsAreLocked = true;
  keypadPopover->showRelativeTo(conferenceSettingsButton, conferenceSettingsButton->rect().translated(0, 10),
                                PopoverWindow::Edge::below);
}

void CallMainContentController::showCaller(const CallInfo &info) {
  if (info.avatar) {
    const std::shared_ptr<Avatar> shown = info.shownAvatar();
    // Set only when it differs, so that repeated updates do not load the same avatar into the view
    // again.
    if (!sameAvatar(callAvatar->avatar(), shown)) callAvatar->setAvatar(shown);
    // A conference goes by its name alone, even when the info has an avatar.
    callAvatar->setVisible(!info.isConference);
  } else {
    callAvatar->hide();
  }
  callName->setText(QString::fromStdString(info.shownName()));
  // The name and the avatar change how large the caller box wants to be, so it is placed anew.
  placeChildren();
}
