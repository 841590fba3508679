// The root model and the application model: documents before sign-in reach
// only the sign-in model; the first signed-in document makes the one
// application model, which then takes every newer document and hands its
// parts to the models in a fixed order; sign-out empties the lists,
// conversations and meetings and keeps the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_engineless_main_model.h"
#include "tests/support/ui_log_capture.h"

namespace {

using ::testing::ElementsAre;

// Whatever has a change event records its raises in the one list.
struct Order {
  // Raises and broadcasts share this one list, so their relative order can be checked.
  std::vector<std::string> seen;
};

// A minimal document. In these tests page 1 means signed in, while 0 and 2 do not. The account
// counter stays at 1 and the organisation at "Org".
std::shared_ptr<State> document(int64_t counter, uint32_t page) {
  auto s = std::make_shared<State>();
  s->counter = counter;
  s->provisioning.counter = counter;
  s->provisioning.pasta.page = page;
  s->provisioning.organisation = "Org";
  s->account.counter = 1;
  return s;
}

// Every part of the document newer than in the one before.
std::shared_ptr<State> everythingNew(int64_t counter) {
  // Almost every part takes the document's counter, so a single number makes them all newer. The
  // mutes follow its parity instead: off at 3, on at 4, off at 5.
  auto s = document(counter, 1);
  s->account.counter = counter;
  s->provisioning.organisation = "Org " + std::to_string(counter);
  s->im.counter = counter;
  // The second number is the unread count, always 3, which the notifications listener reads back
  // from the chats list.
  s->im.searches["all"] = {counter, 3};
  s->notifications = {counter, counter};
  s->calls.counter = counter;
  s->audio.counter = counter;
  s->audio.mute = counter % 2 == 0;
  s->video.counter = counter;
  s->video.mute = counter % 2 == 0;
  s->devices.counter = counter;
  s->conferences.counter = counter;
  return s;
}

// Runs the real models without the video engine and records what they raise.
class RootModels : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    // The lists fetch from a port where nothing listens.
    EcapiHttpHandler::shared().setPort(free_tcp_port());
    // The application model does not exist yet, so its listeners are attached from within the
    // Application raise. The root feeds the first document only after that raise, so nothing of
    // the first feeding is missed.
    root->propertyChanged.addHandler(order, std::function<void(Order &, MainModel::MainProperties)>(
                                                [this](Order &o, MainModel::MainProperties p) {
                                                  if (p != MainModel::MainProperties::Application) return;
                                                  o.seen.push_back("Application");
                                                  listen(root->applicationModel());
                                                }));
    // Observed by name alone, so one handler can serve broadcasts with different payloads and
    // record just the name.
    for (const NotificationName *n : {&Broadcasts::appViewModelReady(), &Broadcasts::jsNewState().name(),
                                      &Broadcasts::audioMuteChanged().name(), &Broadcasts::videoMuteChanged().name(),
                                      &Broadcasts::deviceMicsChanged()})
      tokens.push_back(NotificationCenter::defaultCenter().addObserver(
          *n, nullptr, [this](const Notification &x) { order->seen.push_back(x.name.text()); }));
  }
  void listen(const std::shared_ptr<ApplicationModel> &app) {
    using P = ApplicationModel::ApplicationProperties;
    // Any property other than these two is written as "other", so an unexpected raise would break
    // the exact lists below.
    app->propertyChanged.addHandler(order, std::function<void(Order &, P)>([](Order &o, P p) {
      o.seen.push_back(p == P::Account ? "Account" : p == P::Organisation ? "Organisation" : "other");
    }));
    // Records the unread count at the moment of the raise, not only the raise itself: a 3 proves
    // that the chats list was fed before notifications.
    app->notificationsModel->propertyChanged.addHandler(
        order, std::function<void(Order &, NotificationsModel::NotificationsProperties)>(
                   [a = app.get()](Order &o, NotificationsModel::NotificationsProperties) {
                     // The lists took their part before.
                     o.seen.push_back("notifications, chats unread " +
                                      std::to_string(a->chatStubsModel->unreadMessagesForSearchType));
                   }));
    app->callModel->propertyChanged.addHandler(
        order, std::function<void(Order &, CallModel::CallProperties)>([](Order &o, CallModel::CallProperties p) {
          // Other call properties are left out, so only the update mark counts in the order.
          if (p == CallModel::CallProperties::updated) o.seen.push_back("calls");
        }));
    app->conferencesModel->propertyChanged.addHandler(
        order, std::function<void(Order &, ConferencesModel::ConferenceProperties)>(
                   [](Order &o, ConferencesModel::ConferenceProperties) { o.seen.push_back("conferences"); }));
  }

  UiLogCapture log;
  std::shared_ptr<MainModel> root = mainModelWithoutEngine();
  std::shared_ptr<Order> order = std::make_shared<Order>();
  std::vector<ObserverToken> tokens;
};

// One long run through a single root, since each step depends on the counters left by the one
// before.
TEST_F(RootModels, FeedOrderFromSignInToSignOutAndBack) {
  // Pages 2 and 0 are both short of signed in; the sign-in model takes both documents all the
  // same.
  root->consumeState(document(1, 2));
  root->consumeState(document(2, 0));
  EXPECT_FALSE(root->applicationModel()) << "not signed in: no application model";
  EXPECT_EQ(root->provisioningModel->statesTaken, 2u);

  root->consumeState(everythingNew(3));
  std::shared_ptr<ApplicationModel> app = root->applicationModel();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->organisationName, "Org 3");
  // No mute broadcasts here: at counter 3 both mutes are off, which is no change for the new
  // models.
  EXPECT_THAT(order->seen, ElementsAre("Application", "appViewModelReady", "jsNewState",
                                       "notifications, chats unread 3", "calls", "deviceMicsChanged",
                                       "conferences"))
      << "made from this document: its account and organisation are no news";
  order->seen.clear();

  // The counter is still 3, so the application model returns before it compares or feeds anything.
  root->consumeState(everythingNew(3));
  EXPECT_TRUE(order->seen.empty()) << "a document no newer is not taken";

  root->consumeState(everythingNew(4));
  // Now account and organisation differ from those of document 3 and come first, and both mutes go
  // from off to on because 4 is even.
  EXPECT_THAT(order->seen, ElementsAre("Account", "Organisation", "jsNewState", "notifications, chats unread 3",
                                       "calls", "audioMuteChanged", "videoMuteChanged", "deviceMicsChanged",
                                       "conferences"));
  order->seen.clear();

  // An account counter that went back still counts as new.
  auto older = everythingNew(5);
  // The document is newer, 5 after 4, but its account counter falls from 4 to 2.
  older->account.counter = 2;
  root->consumeState(older);
  EXPECT_EQ(order->seen.front(), "Account");
  EXPECT_EQ(app->account.counter, 2);
  order->seen.clear();

  // Signed out: nothing reaches the application; reset empties the lists.
  root->consumeState(document(6, 2));
  // Document 6 stopped at the root, so the application still stands at 5.
  EXPECT_EQ(app->counter, 5);
  app->reset();
  EXPECT_EQ(app->notificationsModel->counter, 0);
  EXPECT_EQ(app->chatStubsModel->unreadMessagesForSearchType, 0);
  // The reset sets the sequence below zero, so any list sequence from 0 up is higher than it.
  EXPECT_EQ(app->chatStubsModel->searchSequence, -2);
  EXPECT_EQ(app->counter, 5) << "the counter is kept";
  order->seen.clear();

  // Signed in again: the same application model, fed again.
  root->consumeState(everythingNew(7));
  // Sign-out did not drop the model, so the root finds it and makes no second one; that is also
  // why appViewModelReady is not heard again.
  EXPECT_EQ(root->applicationModel(), app);
  EXPECT_EQ(std::count(order->seen.begin(), order->seen.end(), "appViewModelReady"), 0);
  // 7 is above the kept 5, so the document is accepted without the counter having been reset.
  EXPECT_EQ(app->counter, 7);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Moved away from DONE/WELCOME/CONFIRM. Cleaning up."));
  app->chatStubsModel->drain();
  app->favouritesModel->drain();
  app->callListModel->drain();
}

}  // namespace
