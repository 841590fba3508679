// A sidebar list against the recording fake of the core's local API: pages
// of fifty fetched on a changed search sequence, grown a page at a time,
// a list's sequence going back, an empty chats list, and a reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/lists/ChatStubsModel.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_script.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_queue_settled.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a reply of n conversations with ids counting up from first: page(100, 20) holds 100 to
// 119. The total is reported as given, whatever n is, and n = 0 gives an empty result list.
std::string page(int first, int n, int total = 120) {
  std::string results;
  for (int i = first; i < first + n; i++)
    results += (i > first ? "," : "") + std::string(R"({"result_type": 7, "id": )") + std::to_string(i) +
               R"(, "conversation_id": ")" + std::to_string(i) +
               R"(", "type": 1, "title": "T", "unread_messages": 0, "last_activity": 0, "member_flags": 4, "flags": 0, "typing": false, "typing_count": 0})";
  return R"({"initialised": true, "total_entries": )" + std::to_string(total) + R"(, "results": [)" + results + "]}";
}

struct Events {
  std::vector<std::string> got;
  void changed(ChatStubsModel::StubProperties p) {
    got.push_back(p == ChatStubsModel::StubProperties::initialised ? "initialised"
                  : p == ChatStubsModel::StubProperties::chatStubs ? "chatStubs"
                                                                   : "callStubs");
  }
};

// The main window is set because a fetch sends no request in any other; it is put back to none so
// that the next test doesn't inherit it.
class Stubs : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    setCurrentAppWindow(AppWindow::main);
  }
  void TearDown() override { setCurrentAppWindow(AppWindow::none); }
  // The order matters: draining the list's queue lets the fetch post its result, and running the
  // main queue then applies it. The other way round, the result could still be waiting when the
  // test looks at the model.
  void settle(ChatStubsModel &m) {
    m.drain();
    ASSERT_TRUE(ui_main_queue_ran());
  }
  std::map<std::string, State::IM::Search> searches(const std::string &name, int64_t seq, int64_t badge = 0) {
    return {{name, State::IM::Search{seq, badge}}};
  }
  UiLogCapture log;
};

TEST_F(Stubs, PagesOfFiftyGrowOnRequestUntilTheListEnds) {
  // Replies in the order of the requests: one page for the first fetch, two for the second and
  // three for the third, the last one short.
  FakeLocalApi fake(fakeScript({{"im_search", {page(0, 50), page(0, 50), page(50, 50), page(0, 50), page(50, 50),
                                               page(100, 20)}}}));
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  auto m = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  auto e = std::make_shared<Events>();
  m->propertyChanged.addHandler(e, &Events::changed);

  // A new model stands at -1, so 4 is news and brings its unread count of 9 along.
  m->consumeState(searches("all", 4, 9));
  settle(*m);
  EXPECT_EQ(m->conversationStubs.size(), 50u);
  EXPECT_EQ(m->unreadMessagesForSearchType, 9);
  EXPECT_EQ(m->searchSequence, 4);
  EXPECT_THAT(e->got, ElementsAre("initialised", "chatStubs"));
  m->consumeState(searches("all", 4, 11));
  settle(*m);
  EXPECT_EQ(m->unreadMessagesForSearchType, 9) << "an unchanged sequence is not news";

  // The 50 stubs fill the limit of one page, so the call is accepted and both pages are fetched
  // from the start.
  m->requestMoreChats();
  settle(*m);
  EXPECT_EQ(m->conversationStubs.size(), 100u);
  m->requestMoreChats();
  settle(*m);
  // The third page brought 20, so the list is now below its limit of 150 and the next call is
  // refused.
  EXPECT_EQ(m->conversationStubs.size(), 120u);
  // Needs no settling, as a refused call queues nothing.
  m->requestMoreChats();
  EXPECT_THAT(log.text(), HasSubstr("Increasing number of visible chats from 50 to 100."));
  EXPECT_THAT(log.text(), HasSubstr("Rejecting request to load more chats as we haven't exceeded the current "
                                    "limit (120 < 150)"));
  // The starts show that a larger list is not continued but read again from 0.
  EXPECT_THAT(fake.recorded("[r['json']['type'], r['json']['start'], r['json']['count']]"),
              ElementsAre(R"(["all", 0, 50])", R"(["all", 0, 50])", R"(["all", 50, 50])", R"(["all", 0, 50])",
                          R"(["all", 50, 50])", R"(["all", 100, 50])"));

  // The core's sequence went back: fetched again from scratch; -1 fetches nothing.
  m->consumeState(searches("all", 2));
  settle(*m);
  EXPECT_EQ(m->searchSequence, 2);
  // The sequence is set within the call itself, so it can be checked at once.
  m->consumeState(searches("all", -1));
  EXPECT_EQ(m->searchSequence, -1);

  e->got.clear();
  m->reset();
  // The event is raised inside reset. The initialised flag falls without an event of its own.
  EXPECT_THAT(e->got, ElementsAre("chatStubs"));
  EXPECT_FALSE(m->initialised);
  EXPECT_EQ(m->searchSequence, -2);
  EXPECT_EQ(m->searchPageCount(), 1);
}

TEST_F(Stubs, AnEmptyChatsListTellsTheUserIsInNoChats) {
  FakeLocalApi fake(fakeScript({{"im_search", {page(0, 0, 0)}}}));
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  int none = 0;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::userIsInNoChats(), nullptr, [&](const Notification &) { none++; });
  // Both lists are empty, but only the one asked for as "all" may broadcast; the favourites show
  // that an empty list alone isn't enough.
  for (auto type : {ChatStubsModel::ChatListType::chats, ChatStubsModel::ChatListType::favourites}) {
    auto m = std::make_shared<ChatStubsModel>(type);
    m->consumeState(searches(m->searchName(), 1));
    settle(*m);
    EXPECT_TRUE(m->initialised);
  }
  EXPECT_EQ(none, 1) << "the chats list only";
  setCurrentAppWindow(AppWindow::signin);
  auto m = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::calls);
  // With no entry for the list a fetch is still queued, which is how it gets as far as the window
  // check and its log line.
  m->consumeState({});
  settle(*m);
  EXPECT_THAT(log.text(), HasSubstr("Ignoring calls stubs as not signed in"));
}

}  // namespace
