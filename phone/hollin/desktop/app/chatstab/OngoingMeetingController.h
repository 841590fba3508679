#pragma once
// The bar over an open group conversation while a meeting runs in it: a
// join button and a drop-down that expands the bar to the join details,
// among them how to dial in from a meeting room. It follows the group
// header view model's meeting flag and calls the meeting with video. A
// one-to-one conversation gives it no view model, and it stays hidden.
// Main thread only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class BoxButton;

class OngoingMeetingController : public QWidget {
  Q_OBJECT

 public:
  static constexpr int hiddenHeight = 0, shownHeight = 57, expandedHeight = 105;

  explicit OngoingMeetingController(QWidget *parent = nullptr);
  ~OngoingMeetingController() override;

  std::weak_ptr<GroupTopbarViewModel> viewModel;
  void bindViewModel();
  void showBar();
  void ongoingMeetingDropdownClicked();
  void join();

  // Named apart from QWidget's own show() and isVisible().
  bool barVisible() const { return isVisible_; }
  int barHeight() const { return height_; }
  QPushButton *ongoingMeetingDropdownButton() const { return dropdown_; }
  BoxButton *ongoingMeetingJoin() const { return join_; }
  QLabel *dialText() const { return dialText_; }
  QWidget *joinDetailsBox() const { return details_; }

 private:
  void statusChanged();
  void hideBar();
  void updateDialText();
  void collapseDropdown();
  void setBarHeight(int height);
  QPushButton *dropdown_;
  BoxButton *join_;
  QLabel *title_;
  QLabel *dialText_;
  QWidget *details_;
  int height_ = hiddenHeight;
  bool isVisible_ = false;
  std::vector<ObserverToken> observers_;
};
