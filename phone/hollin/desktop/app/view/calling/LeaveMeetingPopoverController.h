#pragma once
// The choice offered when leaving a meeting: end it for everyone, or hang
// up only this user's call. Its presenter sets the popover and the view
// model before showing it.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

class CallViewModel;
class PopoverWindow;

class LeaveMeetingPopoverController : public QWidget {
  Q_OBJECT
 public:
  explicit LeaveMeetingPopoverController(QWidget *parent = nullptr);
  QPointer<PopoverWindow> popover;
  std::weak_ptr<CallViewModel> viewModel;
  BoxButton *endMeetingButton;
  BoxButton *leaveMeetingButton;

  void endMeeting();
  void leaveMeeting();
};
