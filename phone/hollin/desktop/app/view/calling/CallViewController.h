#pragma once
// The content of the call window: turns the state of the call it is given
// into the window's title (outgoing, in call with its running time, on
// hold, ended) and the main pane's presentation; closing the window hangs
// the call up; while it shows, the display is kept awake. The call's time
// is measured, not counted: a late tick never makes the clock slow.

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CallMainContentController;
class CallViewModel;

class CallViewController : public QWidget {
  Q_OBJECT
 public:
  explicit CallViewController(QWidget *parent = nullptr);
  ~CallViewController() override;

  const std::shared_ptr<CallViewModel> &viewModel() const { return viewModel_; }
  void setViewModel(std::shared_ptr<CallViewModel> viewModel);
  CallMainContentController *mainContentController() const { return main_; }

  void callStateChanged();
  void reloadCallView();
  void holdCall();
  void resumeCall();
  void endCallState();
  void startTimer();
  void secondTick();
  QString callTimeText() const;
  void updateCallTitleKey();
  void showOutgoingState();
  void callChanged();
  void refreshCallContent();

  // The toolbar's ways to the side panes and the slide-over, told to
  // whoever shows them.
  void showChat(bool on) { emit chatToggled(on); }
  void showParticipants(bool on) { emit participantsToggled(on); }
  void showTransferSlideover() { emit transferRequested(); }
  void showAddParticipantSlideover() { emit addParticipantRequested(); }

  // The window's delegate.
  bool windowShouldClose();
  void windowWillClose();
  void viewDidAppear();
  void viewDidDisappear();

  std::optional<uint32_t> currentCallId;
  QString callWindowLocaliseKey;
  int hours = 0, mins = 0, secs = 0;
  bool onHold = false, inCall = false, isInConsultation = false;
  bool timerRunning() const { return timer_.isActive(); }

  // Test build seam: milliseconds of a monotonic clock.
  static std::function<int64_t()> &clock();

 signals:
  void chatToggled(bool on);
  void participantsToggled(bool on);
  void transferRequested();
  void addParticipantRequested();

 private:
  void stopTimer();
  void setWindowTitleText(const QString &title);

  std::shared_ptr<CallViewModel> viewModel_;
  CallMainContentController *main_;
  QTimer timer_;
  int64_t timerStart_ = 0;
};
