#pragma once
// The sheet that creates a group. The core made the conversation before
// the sheet opened; every choice on the two pages is its own command
// against it, sent in order off the main thread. Create commits the
// conversation and, once the core has taken the commit, opens it in the
// chats tab; a refused commit keeps the sheet with a message. Cancel sends
// nothing about the conversation, which stays uncommitted in the core.

#include <QDialog>
#include <cstdint>
#include <QPointer>
#include <QStackedWidget>
#include <functional>
#include <memory>
#include <string>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionDelegate.h"

class CreateGroupAddMemberController;
class CreateGroupDetailsController;
class GroupDetailSidebarViewModel;
class SubscriptionsViewModel;

class CreateGroupController : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char *name = "CreateGroupController";

  // The details page beeps a cut text with the beep given; empty: the
  // desktop's.
  explicit CreateGroupController(std::function<void()> beep = {}, QWidget *parent = nullptr);
  ~CreateGroupController() override;

  // Set by the opener before `convid`.
  std::weak_ptr<SubscriptionsViewModel> subscriptionsViewModel;
  const std::string &convid() const { return convid_; }
  // Subscribes to the conversation when the id is not empty.
  void setConvid(const std::string &convid);
  std::shared_ptr<GroupDetailSidebarViewModel> detailViewModel() const { return detailViewModel_.lock(); }
  bool waitingForSubscription() const { return waitingForSubscription_; }

  CreateGroupDetailsController *detailsPage() const { return detailsPage_; }
  CreateGroupAddMemberController *membersPage() const { return membersPage_; }
  QWidget *currentPage() const { return container_->currentWidget(); }

  void nextPage();
  void previousPage();
  void commitGroup();
  void cancel();
  void subscriptionCompleted(const std::string &convid);

  // Sends a command after every one sent before by any creation sheet;
  // `done` runs on the main queue with whether the core took it.
  static void send(std::shared_ptr<EcapiCommand> command, std::function<void(bool)> done = {});
  // The queue of those commands, for a test to wait on.
  static WorkerPool &commandQueue();

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  class Subscriber;
  void unsubscribe();

  QStackedWidget *container_;
  CreateGroupDetailsController *detailsPage_;
  CreateGroupAddMemberController *membersPage_;
  std::string convid_;
  bool waitingForSubscription_ = false;
  std::weak_ptr<GroupDetailSidebarViewModel> detailViewModel_;
  std::shared_ptr<Subscriber> subscriber_;
};
