// The conferences view model on lists given to its model: rows and their
// flags by state, the badge count posted only when it changes, the order
// of its notifications, and the selection kept or cleared. Its local API
// port has nothing listening, as with the core down.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/appviews/ConferencesViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"

namespace {

using Conference = State::ScheduledConferences::Conference;

Conference meeting(uint32_t id, uint32_t state, const std::string &uid, uint32_t start) {
  Conference c;
  c.id = id;
  c.state = state;
  c.name = "Meeting " + std::to_string(id);
  c.startTime = start;
  c.endTime = start + 1800;
  c.dn = std::to_string(100000000 + id);
  c.uid = uid;
  return c;
}

class ConferencesViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    EcapiHttpHandler::shared().setPort(free_tcp_port());
    for (const NotificationName &name : {Broadcasts::conferenceListUpdated(), Broadcasts::conferenceDetailsChanged()})
      tokens.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, [this](const Notification &n) { posted.push_back(n.name.text()); }));
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(
        Broadcasts::updateSidebarBadgeMeetings(), nullptr,
        [this](const BadgeCount &b) { posted.push_back("updateSidebarBadgeMeetings=" + std::to_string(b.count)); }));
    vm = std::make_shared<ConferencesViewModel>(model);
    posted.clear();
  }
  void give(std::vector<Conference> list) {
    State::ScheduledConferences state;
    state.counter = ++counter;
    state.list = std::move(list);
    model->consumeState(state);
    vm->modelChanged(ConferencesModel::ConferenceProperties::Conferences);
  }
  int64_t counter = 0;
  std::shared_ptr<ConferencesModel> model = std::make_shared<ConferencesModel>();
  std::shared_ptr<ConferencesViewModel> vm;
  std::vector<ObserverToken> tokens;
  std::vector<std::string> posted;
};

TEST_F(ConferencesViewModelTest, FlagsAndBadgeFollowTheStates) {
  struct Row {
    uint32_t state;
    bool active, showJoin;
    std::vector<std::string> posts;
  };
  // One meeting moved through every state, and out of range.
  const Row rows[] = {
      {SCHEDULED_CONF_NORMAL, false, false, {"conferenceListUpdated"}},
      {SCHEDULED_CONF_SOON, false, true, {"conferenceListUpdated", "updateSidebarBadgeMeetings=1"}},
      {SCHEDULED_CONF_NOW, true, true, {"conferenceListUpdated"}},
      {SCHEDULED_CONF_NOW_QUIET, true, true, {"conferenceListUpdated"}},
      {SCHEDULED_CONF_ENDED, false, false, {"conferenceListUpdated", "updateSidebarBadgeMeetings=0"}},
      {9, false, false, {"conferenceListUpdated"}},
  };
  for (const Row &row : rows) {
    posted.clear();
    give({meeting(7, row.state, "u7", 1900000000)});
    ASSERT_EQ(vm->renderedConferences.size(), 1u);
    const ConferenceInfo &info = vm->renderedConferences[0];
    EXPECT_EQ(info.active, row.active) << row.state;
    EXPECT_EQ(info.showJoin, row.showJoin) << row.state;
    EXPECT_EQ(info.startDate.toSecsSinceEpoch(), 1900000000);
    EXPECT_EQ(info.endDate.toSecsSinceEpoch(), 1900001800);
    EXPECT_EQ(info.dn, "100000007");
    EXPECT_EQ(posted, row.posts) << row.state;
  }
  // Listed in the core's order, not sorted; joinable ones counted.
  posted.clear();
  give({meeting(3, SCHEDULED_CONF_NOW, "c", 300), meeting(1, SCHEDULED_CONF_SOON, "a", 100),
        meeting(2, SCHEDULED_CONF_NORMAL, "b", 200)});
  ASSERT_EQ(vm->renderedConferences.size(), 3u);
  EXPECT_EQ(vm->renderedConferences[0].id, 3u);
  EXPECT_EQ(vm->renderedConferences[2].id, 2u);
  EXPECT_EQ(vm->currentActiveConferences, 2);
  EXPECT_EQ(posted, (std::vector<std::string>{"conferenceListUpdated", "updateSidebarBadgeMeetings=2"}));
  // An empty list clears the count once.
  posted.clear();
  give({});
  EXPECT_TRUE(vm->renderedConferences.empty());
  EXPECT_EQ(posted, (std::vector<std::string>{"conferenceListUpdated", "updateSidebarBadgeMeetings=0"}));
  posted.clear();
  give({});
  EXPECT_EQ(posted, (std::vector<std::string>{"conferenceListUpdated"}));
}

TEST_F(ConferencesViewModelTest, TheSelectionIsKeptOnlyWhileItsOccurrenceIsListed) {
  UiLogCapture log;
  give({meeting(1, SCHEDULED_CONF_SOON, "weekly", 1000), meeting(2, SCHEDULED_CONF_NORMAL, "weekly", 2000)});
  vm->current = MeetingSelection{"weekly", 2000};
  posted.clear();
  give({meeting(1, SCHEDULED_CONF_SOON, "weekly", 1000), meeting(2, SCHEDULED_CONF_NORMAL, "weekly", 2000)});
  // Details first, then the list; the badge did not change.
  EXPECT_EQ(posted, (std::vector<std::string>{"conferenceDetailsChanged", "conferenceListUpdated"}));
  ASSERT_TRUE(vm->current);
  // With the core down the fetch fails; its result is stored on the main
  // queue and told once more.
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::processEvents();
    return posted.size() == 3;
  }, test_wait_limit, std::chrono::milliseconds(10)));
  EXPECT_EQ(posted.back(), "conferenceDetailsChanged");
  EXPECT_FALSE(vm->meetingData);
  EXPECT_NE(log.text().find("2 VIEW updateMeetingDetails() | Failed to get details for conference weekly:2000!"),
            std::string::npos)
      << log.text();
  // The same uid at another start is another occurrence: cleared, quietly.
  posted.clear();
  give({meeting(2, SCHEDULED_CONF_NORMAL, "weekly", 2600)});
  EXPECT_FALSE(vm->current);
  EXPECT_EQ(posted, (std::vector<std::string>{"conferenceListUpdated", "updateSidebarBadgeMeetings=0"}));
}

TEST_F(ConferencesViewModelTest, DetailsOfASelectionThatMovedAreDropped) {
  give({meeting(1, SCHEDULED_CONF_NORMAL, "a", 1000), meeting(2, SCHEDULED_CONF_NORMAL, "b", 2000)});
  vm->current = MeetingSelection{"a", 1000};
  give({meeting(1, SCHEDULED_CONF_NORMAL, "a", 1000), meeting(2, SCHEDULED_CONF_NORMAL, "b", 2000)});
  // The user picks another row before the fetch of the first has come back.
  vm->current = MeetingSelection{"b", 2000};
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::processEvents();
    return vm->droppedFetches() == 1;
  }, test_wait_limit, std::chrono::milliseconds(10)));
  EXPECT_FALSE(vm->detailsMatchSelection());
}

}  // namespace
