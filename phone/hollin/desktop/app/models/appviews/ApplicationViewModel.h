#pragma once
// The hub of the signed-in application: the view models of the lists,
// subscriptions, notifications, meetings and the call switchboard; the
// account as the screens show it; whether the user is at the machine
// (reported to the core with "set_status"); when the main window may show;
// and the clear-up when the core reports a sign-out. Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/dispatch/MainTimer.h"
#include "phone/hollin/desktop/app/models/appviews/ConferencesViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/ContactOptionDataCell.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsViewModel.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"

// What a test replaces: the idle time, the sending of "set_status" and of
// "signout", and the switchboard's own seams; the alerts come from the
// screen's edge.
struct ApplicationSeams {
  // Called once both load flags are true: the main window may show. The
  // application's window switcher gives it; none: nothing is told.
  std::function<void()> mainViewReady;
  std::function<double()> idleSeconds;
  std::function<void(uint32_t)> sendStatus;
  std::function<void()> sendSignOut;
  SwitchboardSeams switchboard;
  UploadErrorAlertRunner runUploadAlert;
  // Where the conversations' headers and sidebars start calls; the program
  // gives the starters.
  ChatCallStarters chatCalls;
};

class ApplicationViewModel : public std::enable_shared_from_this<ApplicationViewModel> {
 public:
  using Seams = ApplicationSeams;
  // Built over the model with every sub-view-model registered with its own
  // model; posts nothing and starts no timer.
  static std::shared_ptr<ApplicationViewModel> create(std::shared_ptr<ApplicationModel> model, Seams seams = {});
  ~ApplicationViewModel();

  std::shared_ptr<ApplicationModel> model;
  static constexpr double shortTimeout = 5.0, longTimeout = 120.0;
  std::shared_ptr<SubscriptionsViewModel> subscriptionsViewModel;
  std::shared_ptr<ChatListViewModel> chatListViewModel, favouritesListViewModel, callListViewModel;
  std::shared_ptr<NotificationsViewModel> notificationsViewModel;
  std::shared_ptr<ConferencesViewModel> conferencesViewModel;
  std::shared_ptr<SwitchboardViewModel> switchboardViewModel;
  std::string displayName, userUid, uri, organisationName, subdomain;
  std::vector<ContactOptionDataCell> numbers;
  std::shared_ptr<Avatar> avatar;
  std::optional<uint32_t> presence;
  std::optional<State::Account::Org> orgDetails;
  std::optional<State::Account::Plan> planDetails;
  std::optional<State::Account::Links> planLinks;
  const std::optional<State::Account::DND> &dnd() const { return dnd_; }
  void setDnd(std::optional<State::Account::DND> dnd);
  bool initialised = false;

  bool userIsActive() const { return userIsActive_; }
  void setUserIsActive(bool value);
  bool chatListLoaded() const { return chatListLoaded_; }
  void setChatListLoaded(bool value);
  bool chatContentLoaded() const { return chatContentLoaded_; }
  void setChatContentLoaded(bool value);
  bool activityTimerRunning() const { return timer_.isActive(); }

  void modelChanged(ApplicationModel::ApplicationProperties property);
  void checkUserActivity();
  void informAppDelegateViewReady();
  void signOutClicked();
  void clearupForSignout();

 private:
  ApplicationViewModel(std::shared_ptr<ApplicationModel> model, Seams seams);
  void refreshAccount(bool withRecords);
  void armTimer();
  Seams seams_;
  std::optional<State::Account::DND> dnd_;
  bool userIsActive_ = false, chatListLoaded_ = false, chatContentLoaded_ = false;
  MainTimer timer_;
};
