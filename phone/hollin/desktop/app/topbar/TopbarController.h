#pragma once
// The header strip above the open conversation. It shows the bound topbar
// view model (title, status line, avatar, favourite star) and follows that
// view model's broadcasts only, so another conversation's changes never
// reach it; binding the next conversation drops the old observations. The
// call button of a one-to-one conversation dials the partner with video;
// a group's opens the meet-now popover instead. Main thread only.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"

class ViewController;
class TopbarController;

// What the header asks of the chats tab that embeds it.
class TopbarChatsTab {
 public:
  virtual ~TopbarChatsTab() = default;
  virtual void toggleDetailSidebar() = 0;
};

// The popover of a group's call button: one button that starts a meeting
// in the group, after the popover has closed.
class TopbarMeetNowController : public QWidget {
  Q_OBJECT

 public:
  explicit TopbarMeetNowController(QWidget *parent = nullptr);
  QPointer<TopbarController> topbarController;
  void meetNowClicked();
  QPushButton *meetNowButton() const { return meetNowButton_; }

 private:
  QPushButton *meetNowButton_;
};

class TopbarController : public QWidget {
  Q_OBJECT

 public:
  explicit TopbarController(QWidget *parent = nullptr);
  ~TopbarController() override;

  std::shared_ptr<TopbarViewModel> viewModel;
  // Set by the chats tab; the header does not use it.
  ViewController *mainViewController = nullptr;
  // Receives the detail-sidebar toggle; the chats tab outlives its header.
  TopbarChatsTab *chatsTabController = nullptr;

  // Shows the view model now set and observes its broadcasts.
  void bindViewModel();
  void updateFavouriteButton();

  void detailSidebarButtonClicked();
  void callButtonClicked();
  void audioCallButtonClicked();
  void favouriteButtonClicked();
  void avatarClicked();

  BoxButton *chatAvatarButton() const { return chatAvatarButton_; }
  AvatarView *chatAvatarView() const { return chatAvatarView_; }
  QLabel *chatTitle() const { return chatTitle_; }
  QLabel *chatSubtitle() const { return chatSubtitle_; }
  QWidget *actionsStack() const { return actionsStack_; }
  QToolButton *favouriteButton() const { return favouriteButton_; }
  BoxButton *favouriteButtonBacking() const { return favouriteButtonBacking_; }
  QToolButton *detailSidebarButton() const { return detailSidebarButton_; }
  BoxButton *detailSidebarBoxButton() const { return detailSidebarBoxButton_; }
  CircleView *detailSidebarButtonCircle() const { return detailSidebarButtonCircle_; }
  BoxButton *voiceCallButtonBacking() const { return voiceCallButtonBacking_; }
  QToolButton *callButton() const { return callButton_; }
  BoxButton *callButtonBacking() const { return callButtonBacking_; }
  TopbarMeetNowController *topbarMeetNowController() const { return topbarMeetNowController_; }
  // The asset names the star and the call button show now.
  QString starName() const { return starName_; }
  QString callImageName() const { return callImageName_; }
  // The larger avatar shown by a click on the avatar, while it is open.
  QWidget *avatarPreview() const { return avatarPreview_; }

 private:
  void setHighlighted(bool on);
  BoxButton *chatAvatarButton_;
  AvatarView *chatAvatarView_;
  QLabel *chatTitle_;
  QLabel *chatSubtitle_;
  QWidget *actionsStack_;
  BoxButton *favouriteButtonBacking_;
  QToolButton *favouriteButton_;
  BoxButton *detailSidebarBoxButton_;
  QToolButton *detailSidebarButton_;
  CircleView *detailSidebarButtonCircle_;
  BoxButton *voiceCallButtonBacking_;
  QToolButton *voiceCallButton_;
  BoxButton *callButtonBacking_;
  QToolButton *callButton_;
  TopbarMeetNowController *topbarMeetNowController_;
  QPointer<QWidget> avatarPreview_;
  QString starName_;
  QString callImageName_;
  std::vector<ObserverToken> bound_;
};
