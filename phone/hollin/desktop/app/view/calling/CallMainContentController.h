#pragma once
// The main pane of the call window as far as the call window drives it:
// the remote video with the self view over it, the call's status line,
// and the hang-up button; each presentation (outgoing, connected, held,
// ended) starts or stops the four stream players the window owns.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"

class CallViewController;
class CallViewModel;

class CallMainContentController : public QWidget {
  Q_OBJECT
 public:
  explicit CallMainContentController(QWidget *parent = nullptr);
  ~CallMainContentController() override;

  CallViewController *callViewController = nullptr;
  std::weak_ptr<CallViewModel> viewModel;

  void showOutgoingCall();
  void showCallConnected();
  void showCallOnHold();
  void showCallResumed();
  void showCallEnded();
  void callUpdate();
  void resetForNewCall();
  // Hangs up the call and its consultation call.
  void hangup();
  void stopPlayers();

  VideoLayer *remoteLayer() const { return remoteLayer_; }
  VideoLayer *selfLayer() const { return selfLayer_; }
  StreamPlayer &remoteVideoPlayer() { return remoteVideo_; }
  StreamPlayer &selfViewPlayer() { return selfView_; }
  QLabel *statusText() const { return status_; }
  QPushButton *hangupButton() const { return hangupButton_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void placeSelfView();
  void startVideo();

  VideoLayer *remoteLayer_, *selfLayer_;
  QLabel *status_;
  QPushButton *hangupButton_;
  StreamPlayer selfView_{1}, remoteVideo_{2}, localScreen_{3}, sharedContent_{4};
};
