/*
 * Drives a two-page dialog over one conversation and lets the member page open once the
 * subscription has delivered the conversation's group view model. setConvid subscribes through a
 * shared Subscriber; subscriptionCompleted then keeps the group weakly, has refused edits sent
 * again and turns the page if an earlier Next is waiting. Edits and the commit share one serial
 * queue, so the commit reaches the core behind the edits sent before it. subscriptionsViewModel
 * has to be set before setConvid, which otherwise stores the id without subscribing.
 */
#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/creategroup/CreateGroupAddMemberController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupDetailsController.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/CommandAccepted.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

// The sheet's face towards the subscriptions view model, which keeps its
// delegates as shared objects; it outlives the sheet harmlessly.
class CreateGroupController::Subscriber : public SubscriptionDelegate {
 public:
  explicit Subscriber(CreateGroupController *sheet) : sheet(sheet) {}
  // The object's own address serves as the id, which no other live subscriber can share.
  int64_t subId() const override { return static_cast<int64_t>(reinterpret_cast<intptr_t>(this)); }
  std::string subName() const override { return CreateGroupController::name; }
  void subscriptionCompleted(const std::string &convid) override {
    if (sheet) sheet->subscriptionCompleted(convid);
  }
  QPointer<CreateGroupController> sheet;
};

CreateGroupController::CreateGroupController(std::function<void()> beep, QWidget *parent)
    : QDialog(parent), container_(new QStackedWidget(this)), subscriber_(std::make_shared<Subscriber>(this)) {
  setObjectName(QString::fromLatin1(name));
  setWindowTitle(l10n::localized(QStringLiteral("createGroup_title")));
  setWindowModality(Qt::WindowModal);
  // accept() and reject() therefore also delete the sheet, which is why late replies hold it
  // through a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumSize(440, 360);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  container_->setObjectName(QStringLiteral("container"));
  column->addWidget(container_);
  detailsPage_ = new CreateGroupDetailsController(this, std::move(beep));
  membersPage_ = new CreateGroupAddMemberController(this);
  container_->addWidget(detailsPage_);
  container_->addWidget(membersPage_);
  container_->setCurrentWidget(detailsPage_);
}

CreateGroupController::~CreateGroupController() {
  // The view model may still share the subscriber, so the link is cut before the members go; the
  // QPointer would turn null by itself only later, in the base class destructors.
  subscriber_->sheet = nullptr;
  logInfo("VIEW", "deinit", "CreateGroup: Closing group conversation creation sheet");
}

void CreateGroupController::showEvent(QShowEvent *event) {
  logInfo("VIEW", "viewWillAppear()", "CreateGroup: Opening group conversation creation sheet");
  QDialog::showEvent(event);
}

WorkerPool &CreateGroupController::commandQueue() {
  // One queue serves all sheets. It is never deleted, so no destructor at exit can run into a
  // command still in progress.
  static SerialQueue *queue = new SerialQueue("CreateGroup commands");
  return *queue;
}

void CreateGroupController::send(std::shared_ptr<EcapiCommand> command, std::function<void(bool)> done) {
  runOnWorkerThenMain(
      commandQueue(), [command = std::move(command)] { return commandAccepted(*command); },
      [done = std::move(done)](bool accepted) {
        if (done) done(accepted);
      });
}

void CreateGroupController::setConvid(const std::string &convid) {
  convid_ = convid;
  if (convid.empty()) return;
  if (std::shared_ptr<SubscriptionsViewModel> subscriptions = subscriptionsViewModel.lock())
    subscriptions->subscribe(convid, subscriber_);
}

void CreateGroupController::subscriptionCompleted(const std::string &convid) {
  std::shared_ptr<SubscriptionsViewModel> subscriptions = subscriptionsViewModel.lock();
  if (!subscriptions) return;
  auto found = subscriptions->chatViewModels.find(convid);
  if (found == subscriptions->chatViewModels.end() || !found->second) return;
  // The cast fails for a conversation whose sidebar model is not a group's; the early returns
  // leave a waiting Next waiting.
  auto group = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(found->second->detailSidebarViewModel);
  if (!group) return;
  detailViewModel_ = group;
  // Comes after detailViewModel_ is set, because each resent edit notes whether the group was held
  // when it was sent.
  detailsPage_->resendRefusedEdits();
  if (waitingForSubscription_ && isVisible()) {
    // Cleared before the call, since nextPage sets it again if the group has gone in the meantime.
    waitingForSubscription_ = false;
    nextPage();
  }
}

void CreateGroupController::nextPage() {
  std::shared_ptr<GroupDetailSidebarViewModel> group = detailViewModel_.lock();
  if (!group) {
    logWarning("VIEW", "nextPage()", "CreateGroup: Couldn't advance page without subscription. Waiting for sub");
    waitingForSubscription_ = true;
    detailsPage_->setWaiting(true);
    return;
  }
  container_->setCurrentWidget(membersPage_);
  membersPage_->setViewModel(group);
  membersPage_->contactSearchField()->setFocus();
}

void CreateGroupController::previousPage() {
  // After a wait the details page is still disabled behind the member page, so going back has to
  // enable it.
  detailsPage_->setWaiting(false);
  container_->setCurrentWidget(detailsPage_);
}

void CreateGroupController::unsubscribe() {
  if (std::shared_ptr<SubscriptionsViewModel> subscriptions = subscriptionsViewModel.lock())
    subscriptions->unsubscribe(subscriber_);
}

void CreateGroupController::cancel() {
  unsubscribe();
  reject();
}

void CreateGroupController::commitGroup() {
  membersPage_->setCommitting(true);
  // The reply may come after the sheet is deleted, so it gets a guarded pointer and its own copy
  // of the id.
  QPointer<CreateGroupController> self = this;
  std::string id = convid_;
  send(std::make_shared<CommitConversationCommand>(id), [self, id](bool accepted) {
    if (!accepted) {
      logError("VIEW", "commitGroup()", "CreateGroup: The core refused to commit " + id);
      if (self) self->membersPage_->showCommitFailure();
      return;
    }
    // Sent before the check of self: an accepted commit opens the chat even if the sheet was
    // closed while the core was answering.
    broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = id});
    if (!self) return;
    self->unsubscribe();
    self->accept();
  });
}
