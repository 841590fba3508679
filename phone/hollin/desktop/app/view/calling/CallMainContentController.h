#pragma once
// The main pane of the call window: the remote video with the self view
// and the share view over it, the two bars of call buttons that slide
// away while the pointer rests, the caller's avatar and name whenever no
// video shows, the on-hold notice, the speaker-muted box, the audio-error
// badge, the microphone level meter and, after the call, the call-end
// bar. The call view controller moves it between its displays; the rest
// it learns from the call's record and the models' broadcasts. Its
// operations are spread over several files by concern (video layout,
// toolbars, end bar, warnings).

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"
#include "phone/hollin/desktop/app/view/calling/ShareView.h"
#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

class AvatarView;
class CallInfo;
class CallViewController;
class CallViewModel;
class CircleView;
class KeypadController;
class MainVideoLayer;
class PopoverWindow;
class QParallelAnimationGroup;
class ScreenShareViewController;
class SwitchboardViewModel;

class CallMainContentController : public QWidget, public ShareViewDelegate {
  Q_OBJECT
  Q_PROPERTY(int topBarConstraint READ topBarConstraint WRITE setTopBarConstraint)
  Q_PROPERTY(int bottomBarConstraint READ bottomBarConstraint WRITE setBottomBarConstraint)

 public:
  enum class ScreenshareType { none, local, remote };

  // The microphone meter reads the seams' levels (empty: the engine's);
  // the camera's permission (none: the desktop's) and what the video
  // layers draw with are theirs.
  explicit CallMainContentController(const CallScreenSeams &seams, QWidget *parent = nullptr);
  ~CallMainContentController() override;

  QPointer<CallViewController> callViewController;
  std::weak_ptr<CallViewModel> viewModel;

  // The self view's and the share view's sizes and place.
  double selfViewWidth = 200, selfViewHeight = 112.5;
  double selfViewTargetWidth = 200;
  double shareViewWidth = 200, shareViewHeight = 125, shareViewY = 0, shareViewX = 0;
  bool mouseInTrackingArea = false;
  bool toolbarIsShown = false;
  QTimer hideActionBarWorkItem;
  StreamPlayer videoPlayer{2}, selfPlayer{1}, sharePlayer{4}, localPlayer{3};
  QPointer<PopoverWindow> audioErrorPopover, cameraErrorPopover, leaveMeetingPopover;
  std::atomic<int> currentMicLevel{0};
  ScreenshareType screenshareType = ScreenshareType::none;

  // The sidebar toggles, as the call view opens and closes its sidebars.
  void setChatToggle(bool on) { chatButton->setState(on); }
  void setParticipantsToggle(bool on) { participantsButton->setState(on); }
  // The last row of the top bar, for what lays itself below it.
  int topBarBottom() const { return topBar->geometry().bottom(); }
  // The consultation covers the pane: the self view stops and hides, and
  // the far end's video pauses.
  void pauseForConsultation();

  // State operations, called by the call view controller.
  void resetForNewCall();
  void showOutgoingCall();
  void showCallConnected();
  void callUpdate();
  void showCallOnHold();
  void showCallResumed();
  void showCallEnded();
  void restartVideo();
  void stopPlayers();
  void showCallStatus(const QString &text);

  // Mute display and the conference layout menu.
  void muteChanged(bool muted);
  void videoMuteChanged(bool muted);
  void updateConferenceLayoutMenu(uint32_t layout);
  void chooseLayout(uint32_t layout);
  void confSettingsKeypadClicked();

  // Video layout and screen sharing.
  void changeLayoutDimensions(int32_t width, int32_t height, uint32_t layout);
  void setViewDimensions(uint32_t layout, double width, double height);
  void positionShareView();
  void screenShareLocal();
  void screenShareRemote();
  void screenShareEnded();
  void shareViewClicked() override;

  // Toolbars.
  void setUpToolbarButtons();
  void hangup();
  void updateToolbarState();
  void showToolbars();
  void delayedHideToolbars();
  void hideToolbars();
  void mouseMoved();
  void mouseEntered();
  void mouseExited();
  void startMicLevelUpdates();
  void stopMicLevelUpdates();
  void updateMicLevel();
  void setMicLevelImage(int percent);
  void keypadPopoverDidClose();
  void menuDidClose();
  void showCameraPermissionAlert();
  void toggleVideoMute();
  void toggleMute();
  void toggleScreenShare(bool on);
  void showKeypad();
  void toggleRecording(bool on);
  void showConferenceSettings(bool on);
  void popUpConferenceSettingsMenu();
  void toggleFullScreen(bool on);
  void toggleWindowFullScreen();
  void showLeaveMeeting();

  // End bar.
  void setupCallEndBar();
  void callEndCallAgain();
  void callEndOpenMessages();
  void callEndClose();

  // Warnings.
  void applyAudioError(uint32_t error);
  std::function<void()> preferencesOpener();
  void showAudioErrorPopover(uint32_t error);
  void updateAudioErrorBadge(uint32_t error);
  void openPreferencesIfNeeded(uint32_t error);
  void updateCameraError();
  // The warnings belong to their call: they go when it ends, when its
  // window goes or another call comes.
  void closeWarnings();
  // A warning shows only on the screen of a call that is up; a ringing or
  // ended call, or a window off the screen, shows none.
  bool warningsBelong(bool connectedOnly) const;
  // The microphone's warning the core already reports, once the call is up.
  void showPendingAudioWarning();
  void speakerUnmuteButtonPressed();

  int topBarConstraint() const { return topBarConstraint_; }
  void setTopBarConstraint(int v);
  int bottomBarConstraint() const { return bottomBarConstraint_; }
  void setBottomBarConstraint(int v);
  // The bars' slide, while it runs.
  bool barsMoving() const;

 signals:
  // The top bar took another place, as when the bars slide.
  void topBarMoved();

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void fitTopBarTexts();
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  std::shared_ptr<CallViewModel> model() const;
  std::shared_ptr<SwitchboardViewModel> board() const;
  bool cameraAllowed() const;
  bool cameraMuted() const;
  // The core lists no camera at all (an unknown list is no verdict), and
  // none gave the self view a picture since the list last emptied.
  bool cameraMissing() const;
  bool selfHadPicture_ = false;
  // The caller's name and avatar (the avatar hidden in a meeting).
  void showCaller(const CallInfo &info);
  // In a video call the caller stays on show until the far end's first
  // picture: a call without remote video is never a black pane.
  void showCallerUntilPicture();
  // Built in three steps: the widgets in their places, their colours from
  // the one colour table, then what they do and what they observe. Every
  // widget a user or a test reaches carries an objectName.
  void layOut();
  void layOutVideo();
  void layOutCallInformation();
  void buildBars();
  void buildTopBar();
  void buildConferenceMenu();
  void buildBottomBar();
  void buildOverlays();
  void applyColours();
  void wire();
  void placeChildren();
  void animateBars(int top, int bottom);
  void trackPointer(QWidget *w);
  static void restart(StreamPlayer &player, VideoLayer *layer);
  static void stopIfRunning(StreamPlayer &player);

  // The video, the bars and the overlays; tests and the gallery find them
  // by their objectNames.
  MainVideoLayer *containerView;
  VideoLayer *videoView;  // its "layer" is itself
  QWidget *videoViewMask;
  VideoLayer *selfView;
  ShareView *shareView;
  QWidget *background;
  QLabel *callEndedText;
  QWidget *bottomBar;
  BoxToggleButton *muteButton;
  QLabel *muteImage;
  BoxToggleButton *videoMuteButton;
  QLabel *videoMuteImage;
  BoxButton *hangupButton;
  QLabel *hangupIcon;
  QWidget *topBar;
  QWidget *topBarShadow;
  QWidget *leftStackView, *rightStackView;
  BoxToggleButton *chatButton;
  BoxButton *addParticipantButton;
  BoxToggleButton *participantsButton;
  QLabel *participantCount;
  BoxToggleButton *screenShareButton;
  QLabel *screenShareImage, *screenShareText;
  ScreenShareViewController *screenShareViewController = nullptr;
  BoxButton *transferCallButton;
  BoxToggleButton *keypadButton;
  BoxToggleButton *recordingButton;
  QLabel *recordingButtonImage, *recordingButtonText;
  BoxToggleButton *fullscreenButton;
  QLabel *fullscreenButtonImage, *fullscreenButtonText;
  BoxToggleButton *conferenceSettingsButton;
  QMenu *conferenceSettingsMenu;
  QAction *confSettingsLargeSpeaker, *confSettingsEqualSized, *confSettingsSpeakerOnly, *confSettingsKeypad;
  BoxButton *settingsButton;
  BoxButton *leaveMeetingButton;
  std::vector<BoxToggleButton *> toolbarButtons;
  QWidget *onHoldBox;
  QLabel *onHoldStatus, *onHoldName;
  PopoverWindow *keypadPopover;
  KeypadController *keypadViewController;
  QWidget *callEndBar;
  BoxButton *callEndCallAgainButton, *callEndMessageButton, *callEndCloseButton;
  QWidget *callInformationBox;
  QLabel *callName;
  // Where the call stands while no picture shows: calling, its time, held.
  QLabel *callStatusText;
  AvatarView *callAvatar;
  QWidget *speakerMutedBox;
  BoxButton *speakerUnmuteButton;
  CircleView *audioErrorBadge;
  int topBarConstraint_ = 0, bottomBarConstraint_ = 0;
  QPointer<QParallelAnimationGroup> barAnimation_;
  std::vector<ObserverToken> observers_;
  // The meter's worker reads the microphone's mute from this copy, which
  // the main thread keeps, never the audio model the main thread writes.
  std::atomic<bool> micMuted_{false};
  std::thread meter_;
  AudioLevels audioLevels_;
  std::shared_ptr<QZPermissions> permissions_;
  const VideoGl videoGl_;
  std::mutex meterLock_;
  std::condition_variable meterWake_;
  bool meterRunning_ = false;
};
