#pragma once
// What the two participants panes of a meeting share: the add-participant
// and close buttons, the options menu with lock and unlock, the locked
// icon, and the meeting actions (mute all, unmute all, lock, unlock, end
// meeting, removing a participant after the popover's confirmation). The
// panes read the call's record at each refresh and keep no call state.

#include <QAction>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"

class CallInfo;
class CallViewController;
class CallViewModel;
class EcapiCommand;
class QHBoxLayout;

class ParticipantConfirmHangupDelegate {
 public:
  virtual ~ParticipantConfirmHangupDelegate() = default;
  virtual void hangupConfirmed(uint32_t participantId) = 0;
};

class MeetingSidebar : public QWidget, public QZMultiViewProtocol, public ParticipantConfirmHangupDelegate {
  Q_OBJECT
 public:
  explicit MeetingSidebar(QWidget *parent = nullptr);

  std::shared_ptr<CallViewModel> viewModel;
  QPointer<CallViewController> callViewController;

  BoxButton *addParticipantButton;
  BoxButton *closeButton;
  QToolButton *optionsMenu;
  QAction *lockMeetingMenuItem, *unlockMeetingMenuItem;
  QAction *muteAllMenuItem, *unmuteAllMenuItem, *endMeetingMenuItem;
  QLabel *lockedMeetingIcon;

  virtual void refresh() = 0;
  void didAttach() override { refresh(); }
  void refreshContent() override { refresh(); }

  void MuteAllPressed();
  void UnmuteAllPressed();
  void lockPressed();
  void unlockPressed();
  void endMeetingPressed() { confirmEndMeeting(); }
  void addPressed();
  void closePressed();
  void setMeetingLocked(bool locked);
  void hangupConfirmed(uint32_t participantId) override;
  void confirmEndMeeting();

 protected:
  // The header row: title, locked icon, options, add and close.
  QHBoxLayout *header() const { return header_; }
  const CallInfo *call() const;
  void send(const EcapiCommand &command) const;
  // The lock state and the options menu's items, from the record.
  void refreshLock();

 private:
  QHBoxLayout *header_;
};
