#pragma once
// The floating window of one ringing call: the caller's name and number,
// voice or video, where the call was forwarded from, a darkened live self
// view for video calls, and answer (or end the current call and answer),
// ignore and reject. It never takes the keyboard: it shows without
// activating and has no default button, so typing elsewhere cannot answer.
// Shown only while its call view model says the incoming window is the
// call's window.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"
#include "phone/hollin/desktop/app/view/calling/VideoGl.h"

class BoxButton;
class CallViewModel;
class CircleView;
class IncomingCallView;
class LocalPreview;

class IncomingCallWindow : public WindowProtocol {
 public:
  // A video call's window holds the preview given, which outlives it,
  // drawn as `gl` allows; the microphone's permission is asked of
  // `permissions` (none: the desktop's).
  IncomingCallWindow(std::weak_ptr<CallViewModel> viewModel, LocalPreview &preview,
                     std::shared_ptr<QZPermissions> permissions = nullptr, VideoGl gl = VideoGl::hardware);
  ~IncomingCallWindow() override;

  std::weak_ptr<CallViewModel> viewModel;
  bool hasVideo = false;

  void viewNeedsReload() override;
  void answerClicked();
  void hangupAndAnswerClicked();
  void rejectClicked();
  void ignoreClicked();
  void windowWillClose();

  QWidget *window() const;
  IncomingCallView *view() const { return view_; }
  StreamPlayer &selfViewPlayer() { return selfViewPlayer_; }

  static constexpr int width = 360, voiceHeight = 165, videoHeight = 200;

 private:
  bool microphoneAllowed(const char *function);
  void close();

  LocalPreview &preview_;
  const std::shared_ptr<QZPermissions> permissions_;
  QPointer<IncomingCallView> view_;
  StreamPlayer selfViewPlayer_{1};
  bool answerEndsCurrent_ = false;
};

class IncomingCallView : public QWidget {
  Q_OBJECT
 public:
  IncomingCallView(IncomingCallWindow *owner, VideoGl gl);

  QLabel *name, *incomingCallTitle, *extraInformation, *redirectIcon, *redirectDetails;
  BoxButton *answerButton, *ignoreButton, *rejectButton;
  QLabel *answerIcon, *answerText, *rejectText;
  CircleView *ignoreCircle;
  VideoLayer *selfView;
  QWidget *selfViewGradient;

  // Puts the window on every desktop once the window manager knows it.
  void stickToAllDesktops();

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  IncomingCallWindow *owner_;
};
