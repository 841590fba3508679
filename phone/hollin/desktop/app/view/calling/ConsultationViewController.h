#pragma once
// The view over the call pane while a consultation call of the shown call
// runs: who is consulted, what that call is doing (being called, answered
// with its running time, ended with its reason), its video with the user's
// own camera, the user's mute buttons, cancel, and one button that adds
// the consulted party to the call or hands the call over to them. The
// running time is measured from the answer, not counted in ticks.

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"
#include "phone/hollin/desktop/app/view/calling/VideoGl.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

class AvatarView;
class CallViewModel;
class EcapiCommand;

class ConsultationViewController : public QWidget {
  Q_OBJECT
 public:
  // clock: milliseconds of a monotonic clock, for the time since the
  // answer; gl: what the video layers draw with.
  ConsultationViewController(std::function<int64_t()> clock, VideoGl gl, QWidget *parent = nullptr);
  ~ConsultationViewController() override;

  QLabel *nameLabel;
  QLabel *numberLabel;
  QLabel *timeLabel;
  AvatarView *avatarBox;
  BoxButton *addToCallButton;
  QLabel *addToCallButtonText;
  BoxButton *cancelButton;
  BoxToggleButton *audioMuteButton;
  QLabel *audioMuteImage;
  BoxToggleButton *videoMuteButton;
  QLabel *videoMuteImage;
  QLabel *audioOnlyImage;
  QLabel *callResultLabel;
  QWidget *videoViewMask;
  std::shared_ptr<CallViewModel> viewModel;
  VideoLayer *videoView;  // its own layer
  VideoLayer *selfView;
  StreamPlayer videoPlayer{2}, selfPlayer{1};
  QTimer timer;
  int minutes = 0, seconds = 0;
  uint32_t currentState = 0;

  // When the host shows it for a consultation of this call window.
  void viewDidLoad();
  void stateChanged();
  void closeConsultationView();
  void addToCall();
  void close();
  void toggleAudioMute();
  void toggleVideoMute();
  void timerTick();
  static QString timeText(int minutes, int seconds);

 protected:
  void hideEvent(QHideEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void showWaitingState();
  void showSettingUpState();
  void showConnectedState();
  void updateCallDetails();
  void showEndedState();
  void startTimer();
  void hangup();
  void resumeMainCallIfHeld();
  void resetView();
  void detach();
  void muteChanged(bool muted);
  void videoMuteChanged(bool muted);
  bool cameraMuted() const;
  bool microphoneMuted() const;
  void send(const EcapiCommand &command) const;
  void showNameAndAvatar();

  std::function<int64_t()> clock_;
  int64_t answeredAt_ = 0;
  bool loaded_ = false;
  std::vector<ObserverToken> observers_;
};
