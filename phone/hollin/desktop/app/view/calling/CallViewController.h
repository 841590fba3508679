#pragma once
// The content of the call window: turns the state of the call it is given
// into the window's title (outgoing, in call with its running time, on
// hold, ended) and the main pane's presentation; closing the window hangs
// the call up; while it shows, the display is kept awake. The call's time
// is measured, not counted: a late tick never makes the clock slow.

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"

class AddParticipantSidebarController;
class CallMainContentController;
class CallViewModel;
class ChatSidebarViewController;
class ChatViewModel;
class ConsultationViewController;
class ParticipantsSidebarViewController;
class QSplitter;
class SlideInSidebarAnimator;
class QZMultiViewContainer;
class TownHallParticipantsViewController;

class CallViewController : public QWidget {
  Q_OBJECT
 public:
  explicit CallViewController(CallScreenSeams seams = {}, QWidget *parent = nullptr);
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

  // The side panes, the add-participant slide-over and the consultation
  // view (CallViewSidebars.cpp); each is also told as a signal.
  void showChat(bool on);
  void showParticipants(bool on);
  void hideSidebars();
  void showTransferSlideover();
  void showAddParticipantSlideover();
  void presentAddParticipantSlideover(int width);
  void dismissAddParticipantSlideover();
  void consultationChanged();
  void setInConsultation(bool on);
  void showConsultationView();
  // The consultation view's top on the top bar's bottom, wherever the bar
  // has slid to.
  void placeConsultationView();
  void loadChat();
  // Whether the divider at `index` of a split view is hidden (and cannot
  // be dragged).
  bool dividerHidden(const QSplitter *splitView, int index) const;
  // The in-call choice of participants pane: town hall or standard.
  void showParticipantsSidebarFor(bool townHall);

  QSplitter *mainSplitView;
  QSplitter *sidebarSplitView;
  QWidget *chatContainer;
  QZMultiViewContainer *participantsContainer;
  ChatSidebarViewController *chatSidebar;
  ParticipantsSidebarViewController *participantsSidebar;
  TownHallParticipantsViewController *townHallSidebar;
  ConsultationViewController *consultationController;
  // Parentless while dismissed; this screen owns it.
  AddParticipantSidebarController *addParticipantsSlideover;
  QPointer<SlideInSidebarAnimator> slideoverAnimator;
  std::shared_ptr<ChatViewModel> linkedChatViewModel;
  bool windowIsKey = false, associatedChatIsVisible = false;

  // The window's delegate.
  bool windowShouldClose();
  void windowWillClose();
  void viewDidAppear();
  void viewDidDisappear();
  // The call window gained or lost the keyboard: the chat page hears it.
  void windowKeyChanged(bool key);

  std::optional<uint32_t> currentCallId;
  QString callWindowLocaliseKey;
  int hours = 0, mins = 0, secs = 0;
  bool onHold = false, inCall = false, isInConsultation = false;
  bool timerRunning() const { return timer_.isActive(); }

  // Milliseconds of a monotonic clock.
  const std::function<int64_t()> &clock() const { return seams_.clock; }

 signals:
  void chatToggled(bool on);
  void participantsToggled(bool on);
  void transferRequested();
  void addParticipantRequested(int width);

 private:
  CallScreenSeams seams_;
  void stopTimer();
  void setWindowTitleText(const QString &title);
  void buildSidebars();
  void applyDividers();

  std::shared_ptr<CallViewModel> viewModel_;
  CallMainContentController *main_;
  QTimer timer_;
  int64_t timerStart_ = 0;
};
