// The sidebar rows made from search results, and the chat list view model:
// rows rebuilt on a stubs event (results of another kind skipped), the
// badge told only when it changes, the selection log and the conversation
// announced with the list's tab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"

namespace {

using ::testing::HasSubstr;

// The default 4 is the bit ChatListEntry tests for membership (1u << 2), so a row made from this
// shows its message; 0 gives the not-a-member text instead.
SearchResults::Conversation conversation(uint64_t id, int64_t lastActivity, uint32_t memberFlags = 4) {
  SearchResults::Conversation c;
  c.id = id;
  c.convid = std::to_string(id);
  c.title = "Chat " + std::to_string(id);
  c.lastActivity = lastActivity;
  c.memberFlags = memberFlags;
  // 5 keeps isCall false; the row test swaps in 4 to turn it on.
  c.avatar = Avatar::placeholder(5);
  SearchResults::Conversation::MessagePreview p;
  p.type = 0;
  p.stringPayload = SearchResults::Conversation::MessagePreview::StringPayload{1, "see you\nthere"};
  p.members[1] = {"Ann Lee", "Ann", "Lee", 0};
  c.preview = p;
  return c;
}

class ListViews : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    // A fixed afternoon, passed on through ListDay::at, makes the expected day texts independent
    // of when the test runs.
    now = QDateTime(QDate(2026, 3, 12), QTime(15, 0));  // a Thursday
  }
  QDateTime now;
  UiLogCapture log;
};

TEST_F(ListViews, RowTextsFromTheDayOfTheLastActivity) {
  // One row for each branch of timestampText. The second is only 15 hours and one minute back, yet
  // reads as yesterday, because the calendar date decides and not the time passed.
  struct row {
    QDateTime at;
    QString text;
  } rows[] = {
      {now.addSecs(-300), DateHelper::timeText(now.addSecs(-300))},
      {QDateTime(now.date().addDays(-1), QTime(23, 59)), l10n::localized("date_yesterday", "Yesterday")},
      {now.addDays(-3), DateHelper::shared().weekdayName(now.addDays(-3))},
      {now.addDays(-8), DateHelper::dateText(now.addDays(-8), DateHelper::DateStyle::shortStyle)},
  };
  for (const row &r : rows) EXPECT_EQ(ChatListEntry::timestampText(r.at, ListDay::at(now)), r.text) << r.at.toString().toStdString();

  // No ListDay is given, so this row's timestamp follows the real clock; only the preview and
  // isCall are checked.
  ChatListEntry active(conversation(7, now.toSecsSinceEpoch()));
  // The line break in the message has to come out as a space, since a row has one line for it.
  EXPECT_EQ(active.preview, "see you there");
  EXPECT_FALSE(active.isCall);
  ChatListEntry gone(conversation(8, now.toSecsSinceEpoch(), 0));
  EXPECT_EQ(gone.preview, l10n::localized("messages_notMember_preview"));
  auto callAvatar = conversation(9, 0);
  callAvatar.avatar = Avatar::placeholder(4);
  EXPECT_TRUE(ChatListEntry(callAvatar).isCall);

  SearchResults::Call call;
  call.id = 3;
  call.time = now.addDays(-3).toSecsSinceEpoch();
  call.duration = 65;
  CallListEntry c(call, ListDay::at(now));
  EXPECT_EQ(c.date, DateHelper::dateText(now.addDays(-3), DateHelper::DateStyle::shortStyle)) << "no weekday";
  EXPECT_EQ(c.timestamp, DateHelper::timeText(now.addDays(-3)));
  // The call has no duologueId, and convid is filled from that same field, so both stay empty.
  EXPECT_FALSE(c.convid);
  EXPECT_FALSE(c.duologueId);
  // Minutes are not split into hours, so 3600 seconds read 60:0.
  for (auto [seconds, text] : {std::pair{0, "0:0"}, {65, "1:5"}, {3600, "60:0"}})
    EXPECT_EQ(CallListEntry::durationText(seconds), text);
}

TEST_F(ListViews, RowsBadgeSelectionAndTheAnnouncedChat) {
  auto model = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  auto vm = std::make_shared<ChatListViewModel>(model, MainWindowTab::chats);
  model->propertyChanged.addHandler(vm, &ChatListViewModel::modelChanged);
  std::vector<std::string> heard;
  std::vector<ObserverToken> tokens;
  tokens.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::updateSidebarBadgeChats(), vm.get(),
      [&](const BadgeCount &b) { heard.push_back("updateSidebarBadgeChats " + std::to_string(b.count)); }));
  tokens.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::newChatStubs(), vm.get(), [&](const Notification &) { heard.push_back("newChatStubs"); }));
  tokens.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatChanged(), vm.get(), [&](const ChatChoice &c) { heard.push_back("chatChanged " + c.convid); }));
  // A call between two conversations shows that skipping it leaves the order of the others: 43
  // must become the second row.
  model->conversationStubs = {conversation(42, 0), SearchResults::Call{}, conversation(43, 0)};
  model->unreadMessagesForSearchType = 2;
  // The second raise repeats the count 2 and must tell the stubs but no badge; the third, with the
  // count at 0, tells both.
  model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  model->unreadMessagesForSearchType = 0;
  model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  ASSERT_EQ(vm->chatList.size(), 2u) << "the call result has no row";
  EXPECT_EQ(vm->chatList[1]->id(), 43u);
  // Within one raise the stubs are told before the badge.
  EXPECT_EQ(heard, (std::vector<std::string>{"newChatStubs", "updateSidebarBadgeChats 2", "newChatStubs",
                                             "newChatStubs", "updateSidebarBadgeChats 0"}));
  heard.clear();

  vm->setCurrentId(42);
  vm->setCurrentId(42);
  EXPECT_EQ(vm->convid(), "42");
  vm->subscriptionCompleted("42");
  vm->setCurrentId(std::nullopt);
  vm->setCurrentId(42);
  vm->announceCurrentChat();
  // The calls since the clear add up to two announcements, both for 42; dropping the selection
  // announces nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"chatChanged 42", "chatChanged 42"}));
  EXPECT_THAT(log.text(), HasSubstr("Changed selection in chats list: nil -> 42"));
  EXPECT_THAT(log.text(), HasSubstr("Changed selection in chats list: 42 -> nil"));
  EXPECT_THAT(log.text(), HasSubstr("chats list vm subscription completed for convid 42"));
  // The flag is set by hand because no state is consumed here; the log line is due on the raise.
  model->initialised = true;
  model->propertyChanged.raise(ChatStubsModel::StubProperties::initialised);
  EXPECT_THAT(log.text(), HasSubstr("Chat list \"chats\" initialised"));
}

}  // namespace
