// Conversations loaded on demand, against the recording fake of the local
// API: counted subscriptions, the detail and paged members of a chat model
// with the order of their events, the guards of the member paging, every
// waiting callback of a promised subscription, and the subscriptions view
// model telling its subscribers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_script.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_pump.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/wait.h"

namespace {

// Turns the main queue until the condition holds or the limit passes.
template <class Condition>
bool turnUntil(Condition done) {
  // The core's replies are handled on the main queue, which is the test's own thread, so a wait
  // that merely slept would not let them run. The result says whether the condition held in time.
  return ui_pump(done, test_wait_limit, std::chrono::milliseconds(2));
}

// Lets queued conversation work and its main-queue replies run.
void settle() { ASSERT_TRUE(ui_queue_settled(conversationQueue())); }

// seq is the detail's own change sequence, separate from the one the conversation list carries.
// member_count is fixed at 45 whatever pages a test serves, so it can disagree with the members on
// purpose.
std::string detail(const std::string &convid, int64_t seq, const std::string &title, uint32_t type = 1,
                   uint32_t permitted = 0) {
  return R"({"conversation_id": ")" + convid + R"(", "type": )" + std::to_string(type) + R"(, "title": ")" + title +
         R"(", "description": "", "avatar": {"type": 3, "colour": 5, "initials": "GR"}, "last_activity": 1, "flags": 0,
         "change_seq": )" + std::to_string(seq) + R"(, "permitted_actions": )" + std::to_string(permitted) +
         R"(, "aggregate_delivered_index": 0, "aggregate_read_index": 0, "member_count": 45, "typing": []})";
}

// Members first..last-1, ACTIVE (4) unless listed in inactive.
std::string members(int first, int last, std::vector<int> inactive = {}) {
  // The range is half open: members(0, 20) holds indexes 0 to 19, and members(3, 4, {3}) is the
  // single member 3 with flags 0, the form of an update that turns one member inactive.
  std::string out = R"({"results": [)";
  for (int i = first; i < last; i++) {
    bool active = std::find(inactive.begin(), inactive.end(), i) == inactive.end();
    out += (i > first ? ", " : "") + std::string(R"({"index": )") + std::to_string(i) + R"(, "name": "M)" +
           std::to_string(i) + R"(", "flags": )" + (active ? "4" : "0") + R"(, "change_seq": 1})";
  }
  return out + "]}";
}

// The counter orders whole lists, while the number beside each convid tells whether that one
// conversation changed. Tests move the two separately.
State::IM im(int64_t counter, std::vector<std::pair<std::string, int64_t>> listed) {
  State::IM p;
  p.counter = counter;
  for (auto &[c, seq] : listed) p.conversations.push_back({c, seq});
  return p;
}

class Conversations : public ::testing::Test {
 protected:
  // Each action name maps to the bodies its requests are answered with, in order. An action a test
  // leaves out has no body of its own.
  void start(const std::map<std::string, std::vector<std::string>> &bodies) {
    uiTestCoreApplication();
    fake = std::make_unique<FakeLocalApi>(fakeScript(bodies));
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // The actions sent so far, with their arguments of interest.
  std::vector<std::string> sent(const std::string &what = "r['json']['action']") {
    // Draining the conversation queue first lets commands already queued go out, so the record is
    // complete for everything asked before this call.
    conversationQueue().drain();
    // Results come back as JSON text: an action name keeps its quotes, which is why the tests
    // compare with "\"im_unsubscribe\"", and None reads "null".
    return fake->recorded("(" + what + ") if r['json'] else None");
  }
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(Conversations, CountsSubscribersAndTellsTheCoreAtTheFirstAndTheLast) {
  start({});
  UiLogCapture log;
  SubscriptionsModel model;
  // The count goes 1, 2, 1, 0, and the fifth call finds nothing to release. Five calls thus send
  // two actions, at the step from none to one and at the step from one to none.
  model.subscribe("12");
  model.subscribe("12");
  model.unsubscribe("12");
  model.unsubscribe("12");
  model.unsubscribe("12");
  EXPECT_EQ(sent("[r['json']['action'], r['json']['convid']]"),
            (std::vector<std::string>{R"(["im_subscribe", "12"])", R"(["im_unsubscribe", "12"])"}));
  std::vector<std::string> lines;
  // Other parts log as well during the test, so lines are picked by tag before the exact sequence
  // is compared.
  for (const UiLogLine &l : log.lines())
    if (l.tag == "MODEL") lines.push_back(l.function + " | " + l.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "subscribe(to:) | No subscribers to 12. Subscribing",
                       "subscribe(to:) | 12: refcount 1 -> 2",
                       "unsubscribe(from:) | 12: refcount 2 -> 1",
                       "unsubscribe(from:) | No more subscribers to 12, unsubscribing",
                       "unsubscribe(from:) | No subscriptions to 12. Ignoring",
                   }));
}

TEST_F(Conversations, ListsTakeModelsOnlyForWantedChatsAndBroadcastTheList) {
  // The detail request is answered with an error, so the chat never finishes loading. The test is
  // about the list and the counts, which must work without a loaded chat.
  start({{"im_detail", {R"({"error_code": 8, "error_message": "no"})"}}});
  UiLogCapture log;
  auto model = std::make_shared<SubscriptionsModel>();
  std::vector<std::string> heard;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::jsNewState(), nullptr,
      [&](const ChatListState &s) { heard.push_back(std::to_string(s.counter) + " " + s.json); });
  // Counter 0 is newer than what a fresh model holds, so the list is broadcast. Nobody has
  // subscribed to 12 yet, so no chat model is made for it.
  model->consumeState(im(0, {{"12", 3}}));
  EXPECT_TRUE(model->conversations.empty());
  model->subscribe("12");
  model->subscribe("12");
  model->consumeState(im(0, {{"12", 3}}));  // not newer
  // The second list with counter 0 was dropped and left no entry in heard. This one is newer and
  // finds 12 wanted, so the chat model is made now, with the same sequence 3 as before.
  model->consumeState(im(7, {{"12", 3}}));
  ASSERT_EQ(model->conversations.count("12"), 1u);
  // A list without 12 removes both the chat and its count, even though two subscriptions are held.
  // The unsubscribe that follows finds no count and is ignored; it must not send anything for a
  // conversation the core has dropped.
  model->consumeState(im(8, {}));
  EXPECT_TRUE(model->conversations.empty());
  EXPECT_TRUE(model->subscriptions.empty());
  model->unsubscribe("12");
  EXPECT_EQ(heard, (std::vector<std::string>{R"(0 [{"id":"12","change_seq":3}])", R"(7 [{"id":"12","change_seq":3}])",
                                             "8 []"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Added new conversation with id 12 to subs"), std::string::npos);
  EXPECT_NE(text.find("Chat 12 has a refCount of 2, but is being removed!"), std::string::npos);
  EXPECT_NE(text.find("No subscriptions to 12. Ignoring"), std::string::npos);
  // The dropped model's fetch failed or came too late: either way no
  // unsubscribe went out for a conversation the core no longer lists.
  settle();
  std::vector<std::string> actions = sent();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "\"im_unsubscribe\""), 0);
}

// What the observers of one conversation heard, in order, with the title
// of the detail current at each event.
struct Heard {
  std::shared_ptr<ChatModel> chat;
  std::vector<std::string> got;
  // The title is looked up when the event arrives, so each entry records which detail was in place
  // at that moment; "none" means no detail yet.
  std::string title() const { return chat->detail ? chat->detail->title : "none"; }
  // Properties are written as their enum numbers. Reordering ChatProperties or MembersProperties
  // changes these texts and the expected lists with them.
  void onChat(ChatModel::ChatProperties p) { got.push_back("chat " + std::to_string(int(p)) + " @" + title()); }
  void onMembers(MembersModel::MembersProperties p) {
    got.push_back("members " + std::to_string(int(p)) + " @" + title());
  }
};

TEST_F(Conversations, AChatFetchesItsDetailAndPagesOfMembersAndRaisesInOrder) {
  // The first detail and the first three member pages serve the initial load; the second detail
  // and the one-member page answer the update.
  start({{"im_detail", {detail("44", 9, "Old"), detail("44", 10, "New", 1, 2)}},
         {"im_members", {members(0, 20), members(20, 40), members(40, 45), members(3, 4, {3})}}});
  UiLogCapture log;
  SubscriptionsModel model;
  model.subscribe("44");
  model.consumeState(im(1, {{"44", 5}}));
  std::shared_ptr<ChatModel> chat = model.conversations.at("44");
  auto heard = std::make_shared<Heard>(Heard{chat, {}});
  // Adding the handlers after the fetch has begun loses no event: replies are handled on the main
  // queue, which does not turn until turnUntil() below.
  chat->propertyChanged.addHandler(heard, &Heard::onChat);
  chat->membersModel->propertyChanged.addHandler(heard, &Heard::onMembers);
  ASSERT_TRUE(turnUntil([&] { return chat->initialised(); })) << log.text();
  EXPECT_EQ(chat->membersModel->members.size(), 45u);
  EXPECT_EQ(chat->activeMemberCount(), 45);
  // The members and the active count are announced while there is still no detail, and "chat 0"
  // comes last, with the detail in place. Whoever reacts to that event can therefore read both.
  EXPECT_EQ(heard->got, (std::vector<std::string>{"members 1 @none", "members 2 @none", "chat 3 @none",
                                                  "chat 0 @Old"}));
  // Each page starts at the number of members already held: 0, 20, 40. The last one brings 5 and
  // completes the 45, so no fourth request follows. The change sequence is -1 on this first load.
  EXPECT_EQ(sent("[r['json']['action'], r['json'].get('start'), r['json'].get('change_seq'), 'count' in r['json']]"),
            (std::vector<std::string>{R"(["im_subscribe", null, null, false])", R"(["im_detail", null, null, false])",
                                      R"(["im_members", 0, -1, false])", R"(["im_members", 20, -1, false])",
                                      R"(["im_members", 40, -1, false])"}));

  // A newer sequence: member 3 turned inactive, the title and the
  // permitted actions changed; the members' events come while the old
  // detail is current.
  heard->got.clear();
  model.consumeState(im(2, {{"44", 6}}));
  // The list itself is newer, but 44 still has sequence 6, so it is not fetched again. A second
  // fetch here would use up replies and repeat events.
  model.consumeState(im(3, {{"44", 6}}));  // same sequence: no fetch
  ASSERT_TRUE(turnUntil([&] { return chat->detail && chat->detail->title == "New"; }));
  EXPECT_EQ(heard->got, (std::vector<std::string>{"members 1 @Old", "members 2 @Old", "chat 3 @Old", "chat 1 @New",
                                                  "chat 9 @New"}));
  // The update carried member 3 alone, now inactive, so it is merged into the 45 held members and
  // the active count goes from 45 to 44.
  EXPECT_EQ(chat->membersModel->changedIndexes, (std::vector<int64_t>{3}));
  EXPECT_EQ(chat->activeMemberCount(), 44);
  // The members request asks for changes since 9, the sequence of the detail then held, not the
  // list's 6 or the new detail's 10. The chat's own changeSeq, checked next, keeps the list's
  // number.
  EXPECT_EQ(sent("r['json'].get('change_seq')").back(), "9");
  EXPECT_EQ(chat->changeSeq, 6);
}

TEST_F(Conversations, MemberPagingEndsWhenACoreIgnoresStart) {
  // One page answers both member requests. Start 0 brings members 0 to 19; start 20 brings the
  // same ones again, so nothing is new. The member_count of 45 is never reached, and paging that
  // waited for it would not end.
  start({{"im_detail", {detail("45", 3, "Loop")}}, {"im_members", {members(0, 20)}}});
  UiLogCapture log;
  SubscriptionsModel model;
  model.subscribe("45");
  model.consumeState(im(1, {{"45", 1}}));
  std::shared_ptr<ChatModel> chat = model.conversations.at("45");
  ASSERT_TRUE(turnUntil([&] { return chat->initialised(); }));
  EXPECT_EQ(chat->membersModel->members.size(), 20u);
  std::vector<std::string> starts = sent("r['json'].get('start') if r['json']['action'] == 'im_members' else None");
  // Requests other than im_members gave None, and these entries are taken out before comparing.
  starts.erase(std::remove(starts.begin(), starts.end(), "null"), starts.end());
  EXPECT_EQ(starts, (std::vector<std::string>{"0", "20"}));
  EXPECT_NE(log.text().find("im_members page for 45 brought no new member; stopping at 20"), std::string::npos)
      << log.text();
}

TEST_F(Conversations, EveryWaitingCallbackRunsAndReleasesItsReference) {
  start({{"im_detail", {detail("46", 1, "Wait")}}, {"im_members", {members(0, 2)}}});
  UiLogCapture log;
  SubscriptionsModel model;
  std::vector<std::string> ran;
  // A subscription with a callback holds a reference while it waits, so the two together count 2.
  model.subscribe("46", [&](const std::shared_ptr<ChatModel> &m) { ran.push_back("first " + m->convid); });
  model.subscribe("46", [&](const std::shared_ptr<ChatModel> &m) { ran.push_back("second " + m->convid); });
  EXPECT_EQ(model.subscriptions.at("46"), 2);
  model.consumeState(im(1, {{"46", 1}}));
  // Both callbacks have run by the time consumeState() returns, without turning the main queue, so
  // they get a chat model that may not have its detail yet. Each then gives up its reference: the
  // count goes from 2 to 0 and im_unsubscribe is sent.
  EXPECT_EQ(ran, (std::vector<std::string>{"first 46", "second 46"}));
  EXPECT_TRUE(model.subscriptions.empty());
  // Loaded already: runs at once and leaves the count as it was.
  model.subscribe("46");
  model.subscribe("46", [&](const std::shared_ptr<ChatModel> &) { ran.push_back("third"); });
  EXPECT_EQ(model.subscriptions.at("46"), 1);
  EXPECT_EQ(ran.back(), "third");
  std::vector<std::string> actions = sent();
  // The first im_subscribe came with the waiting callbacks and the second with the plain
  // subscription, made after the count had fallen to 0. The third callback added none, as its chat
  // was there already.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "\"im_subscribe\""), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "\"im_unsubscribe\""), 1);
  // A reset drops waiting callbacks uncalled and sends nothing.
  model.subscribe("47", [&](const std::shared_ptr<ChatModel> &) { ran.push_back("never"); });
  // sent() drains the queue, so the im_subscribe for 47 is counted in before and cannot be
  // mistaken for something reset() sent.
  size_t before = sent().size();
  model.reset();
  EXPECT_TRUE(model.promisedSubscriptions.empty() && model.conversations.empty() && model.subscriptions.empty());
  // Back below 0, so a list that starts again at counter 0 counts as newer.
  EXPECT_EQ(model.counter, -1);
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(ran.back(), "third");
}

struct Subscriber : SubscriptionDelegate {
  Subscriber(int64_t id, std::string name) : id(id), name(std::move(name)) {}
  int64_t subId() const override { return id; }
  std::string subName() const override { return name; }
  // Repeated completions for one chat would show as repeated entries, which lets the test check
  // that a subscriber is told once.
  void subscriptionCompleted(const std::string &convid) override { told.push_back(convid); }
  int64_t id;
  std::string name;
  std::vector<std::string> told;
};

TEST_F(Conversations, TheViewModelTellsEachSubscriberOnceItsChatIsReady) {
  start({{"im_detail", {detail("50", 1, "Group", 1, 1u << 20)}}, {"im_members", {members(0, 3)}}});
  UiLogCapture log;
  auto model = std::make_shared<SubscriptionsModel>();
  auto vm = std::make_shared<SubscriptionsViewModel>(model);
  // The view model does not attach itself to the model; without this line it would hear of no
  // loaded or removed chat.
  model->propertyChanged.addHandler(vm, &SubscriptionsViewModel::modelChanged);
  auto chats = std::make_shared<Subscriber>(1, "chats");
  auto calls = std::make_shared<Subscriber>(2, "calls");
  vm->subscribe("50", chats);
  vm->subscribe("50", chats);  // pending already: nothing at all
  vm->subscribe("50", calls);
  // Two subscribers hold one reference each. The repeated request from chats added none; had it
  // been counted, the two unsubscribes below would leave 1 and im_unsubscribe would not go out.
  EXPECT_EQ(model->subscriptions.at("50"), 2);
  std::vector<std::string> entry;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::shouldShowMessageEntryChanged(), nullptr, [&](const ChatChange &c) { entry.push_back(c.convid); });
  model->consumeState(im(1, {{"50", 1}}));
  // Waits for both subscribers, since completion comes after the detail and members have been
  // fetched and the chat's view models built.
  ASSERT_TRUE(turnUntil([&] { return !chats->told.empty() && !calls->told.empty(); })) << log.text();
  EXPECT_EQ(chats->told, (std::vector<std::string>{"50"}));
  EXPECT_EQ(calls->told, (std::vector<std::string>{"50"}));
  EXPECT_TRUE(vm->requestedChats.empty());
  std::shared_ptr<ChatViewModel> chatVm = vm->chatViewModels.at("50");
  EXPECT_TRUE(std::dynamic_pointer_cast<GroupTopbarViewModel>(chatVm->topbarViewModel));
  EXPECT_TRUE(std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chatVm->detailSidebarViewModel));
  EXPECT_TRUE(chatVm->messageEntryViewModel);

  // Asking again for the completed chat takes nothing; a subscriber that
  // leaves gives its reference back; the last one's sends im_unsubscribe.
  vm->subscribe("50", chats);
  EXPECT_EQ(model->subscriptions.at("50"), 2);
  // A subscriber gives back the reference it took: the count goes from 2 to 1 to 0, and the last
  // step sends im_unsubscribe. The repeated call for calls has nothing left to return.
  vm->unsubscribe(chats);
  vm->unsubscribe(calls);
  vm->unsubscribe(calls);
  EXPECT_TRUE(model->subscriptions.empty());
  std::vector<std::string> actions = sent();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "\"im_unsubscribe\""), 1);
  // The core stops listing it: its chat view model goes.
  model->consumeState(im(2, {}));
  EXPECT_TRUE(vm->chatViewModels.empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("View chats wants to see 50"), std::string::npos);
  EXPECT_NE(text.find("Telling calls subscription completed for 50"), std::string::npos);
  EXPECT_NE(text.find("Creating view models for 50"), std::string::npos);
  EXPECT_NE(text.find("Deleting view model for 50"), std::string::npos);
}

TEST_F(Conversations, AOneToOneChatGetsTheDuologueForms) {
  // Type 0 instead of 1 is what selects the one-to-one forms in ChatViewModel.
  start({{"im_detail", {detail("51", 1, "Bo", 0)}}, {"im_members", {members(0, 2)}}});
  auto model = std::make_shared<SubscriptionsModel>();
  auto vm = std::make_shared<SubscriptionsViewModel>(model);
  model->propertyChanged.addHandler(vm, &SubscriptionsViewModel::modelChanged);
  auto chats = std::make_shared<Subscriber>(1, "chats");
  std::vector<std::string> subtitles;
  // With no sender given, the observer hears the subtitle change of whichever header sends it, so
  // the single entry also shows that no second one was rendered.
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatSubtitleChanged(), nullptr, [&](const ChatChange &c) { subtitles.push_back(c.convid); });
  vm->subscribe("51", chats);
  model->consumeState(im(1, {{"51", 1}}));
  ASSERT_TRUE(turnUntil([&] { return !chats->told.empty(); }));
  std::shared_ptr<ChatViewModel> chatVm = vm->chatViewModels.at("51");
  auto topbar = std::dynamic_pointer_cast<DuologueTopbarViewModel>(chatVm->topbarViewModel);
  ASSERT_TRUE(topbar);
  // The partner's status line is rendered as the header is made.
  EXPECT_EQ(subtitles, (std::vector<std::string>{"51"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<DuologueDetailSidebarViewModel>(chatVm->detailSidebarViewModel));
  // The members model outlives its chat through the sidebar: it stops
  // passing its count on.
  std::shared_ptr<MembersModel> members = chatVm->detailSidebarViewModel->model;
  vm->removeAll();
  model->reset();
  chatVm.reset();
  topbar.reset();
  members->setActiveMemberCount(7);
  // The members model does not own its chat and must find none here. Were the chat still alive,
  // the count of 7 would have been passed on and the case not tested.
  EXPECT_FALSE(members->chat());
}

}  // namespace
