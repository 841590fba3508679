// The detail sidebars' view models fed from the real core, which is signed
// in to the stand-in service's IM role: members sorted as a table of names
// (composed and decomposed accents, Greek, CJK, a character beyond the
// basic plane), rights and activity of the signed-in user, incremental
// updates that replace, append and drop members, and every group and
// one-to-one action reaching the service in the order of the clicks, while
// the view model's state changes only with the service's next update.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <functional>
#include <memory>
#include <variant>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"
#include "phone/hollin/desktop/app/models/chatscreens/DuologueDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/integration/ui_detailsidebars/sidebar_core_fixture.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"

namespace {

// Conversation 9, a private group in which the user (Ada) is an active
// administrator; member 5 has left. The names test the display order.
const char *const GROUP_CYCLE = R"({"change_sequence": 7, "type": 1, "title": "Team", "description": "Plans",
  "flags": 0, "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 14, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "E\u0301mile", "flags": 4, "uid": "0b0000001122334455667700beef7f"},
   {"index": 2, "name": "Zo\u00eb", "flags": 6, "uid": "0c0000001122334455667700beef7f"},
   {"index": 3, "name": "\u03a9mega", "flags": 4, "uid": "0d0000001122334455667700beef7f"},
   {"index": 4, "name": "\u674e", "flags": 4, "uid": "0e0000001122334455667700beef7f"},
   {"index": 5, "name": "Bob", "flags": 0, "uid": "0f0000001122334455667700beef7f"},
   {"index": 6, "name": "alpha", "flags": 4, "uid": "100000001122334455667700beef7f"},
   {"index": 7, "name": "\ud835\udc9cbc", "flags": 4, "uid": "110000001122334455667700beef7f"},
   {"index": 8, "name": "\uff5aed", "flags": 4, "uid": "120000001122334455667700beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}, {"index": 2, "origin": 0, "text": "hi"}]})";

// The service's next update: the user loses the rights, alpha leaves, a
// new member joins, Zoë is no administrator any more; the group turns
// public and muted, with a new title and description.
const char *const GROUP_UPDATE = R"({"change_sequence": 8, "type": 1, "title": "Team 2", "description": "",
  "flags": 12, "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 12, "uid": "0a0000001122334455667700beef7f"},
   {"index": 2, "name": "Zo\u00eb", "flags": 4, "uid": "0c0000001122334455667700beef7f"},
   {"index": 6, "name": "alpha", "flags": 0, "uid": "100000001122334455667700beef7f"},
   {"index": 9, "name": "Neu", "flags": 4, "uid": "130000001122334455667700beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}]})";

class SidebarViewModels : public SidebarsOnCore<ImApiFixture> {
 protected:
  void SetUp() override {
    SidebarsOnCore<ImApiFixture>::SetUp();
    uiTestCoreApplication();
  }
};

// What the sidebar hears from one view model, by name.
struct Heard {
  explicit Heard(const void *sender) {
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    for (const TypedNotificationName<ChatChange> *n :
         {&Broadcasts::chatMembersChanged(), &Broadcasts::chatAdminStatusChanged(),
          &Broadcasts::detailSidebarActivityChanged(), &Broadcasts::chatPrivacyChanged(),
          &Broadcasts::chatMuteChanged(), &Broadcasts::detailSidebarTitleChanged(),
          &Broadcasts::detailSidebarDescriptionChanged(), &Broadcasts::avatarChanged()})
      tokens.push_back(centre.addObserver(
          *n, sender, [this, n](const ChatChange &c) { names.push_back(n->name().text() + " " + c.convid); }));
    tokens.push_back(
        centre.addObserver(Broadcasts::chatFavouriteStatusChanged(), sender, [this](const FavouriteChange &f) {
          names.push_back("chatFavouriteStatusChanged" + (f.convid ? " " + *f.convid : std::string()));
        }));
    tokens.push_back(centre.addObserver(Broadcasts::duologueDetailsChanged(), sender,
                                        [this](const Notification &) { names.push_back("duologueDetailsChanged"); }));
  }
  std::vector<std::string> names;
  std::vector<ObserverToken> tokens;
};

TEST_F(SidebarViewModels, GroupMembersRightsAndUpdatesFollowTheCoresState) {
  ASSERT_NO_FATAL_FAILURE(startCore(GROUP_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> chat = open("9");
  auto group = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(group);

  EXPECT_EQ(group->chatTitle(), "Team");
  EXPECT_EQ(group->chatDescription(), "Plans");
  EXPECT_FALSE(group->isPublic());
  EXPECT_FALSE(group->isMuted());
  EXPECT_TRUE(group->isActive());
  EXPECT_TRUE(group->adminControlsVisible());
  ASSERT_TRUE(byIndex(group->members(), 0));
  EXPECT_FALSE(group->ownUserUid.empty());
  EXPECT_EQ(group->ownUserUid, byIndex(group->members(), 0)->userUid);
  // Administrators first; then by code point of the composed names: the
  // decomposed É sorts as the composed one (after "alpha"), and the
  // full-width z (U+FF5A) before the mathematical A (U+1D49C), which
  // UTF-16 order would turn round.
  EXPECT_EQ(names(group->sortedMembers()),
            (std::vector<std::string>{"Ada", "Zo\u00eb", "alpha", "E\u0301mile", "\u03a9mega", "\u674e", "\uff5aed",
                                      "\U0001d49cbc"}));
  // The core's order, the member who left missing.
  std::vector<int64_t> order;
  for (const Member &m : group->members()) order.push_back(m.index);
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4, 6, 7, 8}));
  ASSERT_TRUE(byIndex(group->members(), 0));
  EXPECT_TRUE(byIndex(group->members(), 0)->isSelf);
  EXPECT_TRUE(byIndex(group->members(), 2)->isAdmin);
  EXPECT_NE(byIndex(group->members(), 2)->userUid, group->ownUserUid);

  Heard heard(group.get());
  ASSERT_NO_FATAL_FAILURE(update(chat, GROUP_UPDATE, 9, [](const IMDetail &d) { return d.title == "Team 2"; }));
  EXPECT_EQ(group->chatTitle(), "Team 2");
  EXPECT_EQ(group->chatDescription(), "");
  EXPECT_TRUE(group->isPublic());
  EXPECT_TRUE(group->isMuted());
  EXPECT_TRUE(group->isActive());
  EXPECT_FALSE(group->adminControlsVisible());
  // Replaced in place, dropped, appended at the end.
  order.clear();
  for (const Member &m : group->members()) order.push_back(m.index);
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4, 7, 8, 9}));
  EXPECT_FALSE(byIndex(group->members(), 2)->isAdmin);
  EXPECT_EQ(names(group->sortedMembers()),
            (std::vector<std::string>{"Ada", "Neu", "Zo\u00eb", "E\u0301mile", "\u03a9mega", "\u674e", "\uff5aed",
                                      "\U0001d49cbc"}));
  // The rights change comes before the members change, each once and for
  // this conversation.
  auto at = [&](const std::string &name) {
    return std::find(heard.names.begin(), heard.names.end(), name + " 9") - heard.names.begin();
  };
  EXPECT_EQ(std::count(heard.names.begin(), heard.names.end(), "chatMembersChanged 9"), 1);
  EXPECT_LT(at("chatAdminStatusChanged"), at("chatMembersChanged"));
  for (const char *n : {"chatPrivacyChanged", "chatMuteChanged", "detailSidebarTitleChanged",
                        "detailSidebarDescriptionChanged"})
    EXPECT_EQ(std::count(heard.names.begin(), heard.names.end(), std::string(n) + " 9"), 1) << n;
  EXPECT_EQ(std::count(heard.names.begin(), heard.names.end(), "detailSidebarActivityChanged 9"), 0);
}

TEST_F(SidebarViewModels, GroupActionsReachTheServiceInClickOrderAndChangeNothingUntilItAnswers) {
  ASSERT_NO_FATAL_FAILURE(startCore(GROUP_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> chat = open("9");
  auto group = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(group);
  const Member self = *byIndex(group->members(), 0), emile = *byIndex(group->members(), 1),
               zoe = *byIndex(group->members(), 2), omega = *byIndex(group->members(), 3);
  Heard heard(group.get());

  // One's own row is refused silently.
  group->toggleAdmin(self);
  group->removeMember(self);
  group->toggleAdmin(emile);  // promote
  group->toggleAdmin(zoe);    // demote
  group->removeMember(omega);
  const std::string ben = directoryUid("Ben");
  ASSERT_FALSE(ben.empty());
  group->addMember(ben);
  // A 60-grapheme title with a family emoji counting one, a description.
  group->setTitleAndDescription("Team", "New plans");       // only the description
  group->setTitleAndDescription("", "Plans");               // nothing
  group->setTitleAndDescription("Renamed", "Plans");        // only the title
  group->toggleMute();
  group->toggleMute();  // the same ask again: the state has not changed
  group->leaveGroup();
  EXPECT_EQ(imRequests(9), (std::vector<std::string>{"IM_PROMOTE_MEMBER", "IM_DEMOTE_MEMBER", "IM_REMOVE_MEMBER",
                                                   "IM_ADD_MEMBER_BY_UID", "IM_SET_DESCRIPTION", "IM_SET_TITLE",
                                                   "IM_MUTE_CONVERSATION", "IM_MUTE_CONVERSATION",
                                                   "IM_LEAVE_CONVERSATION"}));
  // Each names conversation 9 and the member the row showed.
  ASSERT_EQ(imLines(3083).size(), 1u);
  EXPECT_NE(imLines(3083)[0].find("5121:u64=9"), std::string::npos) << imLines(3083)[0];
  std::vector<std::string> promote = imLines(3085), demote = imLines(3086), remove = imLines(3077);
  ASSERT_EQ(promote.size(), 1u);
  ASSERT_EQ(demote.size(), 1u);
  ASSERT_EQ(remove.size(), 1u);
  EXPECT_NE(promote[0].find("5121:u64=9"), std::string::npos) << promote[0];
  EXPECT_NE(promote[0].find("5153:u32=1"), std::string::npos) << promote[0];
  EXPECT_NE(demote[0].find("5153:u32=2"), std::string::npos) << demote[0];
  EXPECT_NE(remove[0].find("5153:u32=3"), std::string::npos) << remove[0];
  std::vector<std::string> title = imLines(3078), description = imLines(3079);
  ASSERT_EQ(title.size(), 1u);
  ASSERT_EQ(description.size(), 1u);
  EXPECT_NE(title[0].find("Renamed"), std::string::npos) << title[0];
  EXPECT_NE(description[0].find("New plans"), std::string::npos) << description[0];

  // Nothing changed locally: the view model waits for the service.
  ASSERT_TRUE(ui_queue_settled(DetailSidebarViewModel::commandQueue()));
  ASSERT_TRUE(ui_queue_settled(conversationQueue()));
  EXPECT_TRUE(heard.names.empty());
  EXPECT_EQ(group->chatTitle(), "Team");
  EXPECT_FALSE(group->isMuted());
  EXPECT_TRUE(byIndex(group->members(), 2)->isAdmin);
}

TEST_F(SidebarViewModels, CallingAMemberGoesToTheGivenStarterOrIsRefused) {
  struct Recorder : DetailSidebarCalls {
    void callMember(const std::string &convid, int64_t index, const std::string &uid, bool audioOnly) override {
      calls.push_back(convid + " " + std::to_string(index) + " " + uid + (audioOnly ? " audio" : " video"));
    }
    void callNumber(const UserNumber &, bool) override {}
    std::vector<std::string> calls;
  };
  ASSERT_NO_FATAL_FAILURE(startCore(GROUP_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<ChatViewModel> chat = open("9", {.sidebar = recorder});
  auto group = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(group);
  UiLogCapture log;
  // A member who left is still in the members model and may be called.
  std::string left, zoe;
  for (const IMMembers::IMMember &m : chat->model->membersModel->members) {
    if (m.index == 5) left = m.userUid;
    if (m.index == 2) zoe = m.userUid;
  }
  ASSERT_FALSE(left.empty());
  group->callByUserUid(left, true);
  group->callByUserUid(zoe, false);
  group->callByUserUid("ffff", false);
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"9 5 " + left + " audio", "9 2 " + zoe + " video"}));
  bool refused = false;
  for (const UiLogLine &l : log.lines())
    refused |= l.tag == "VIEW" && l.function == "callByUserUid(_:audioOnly:)" &&
               l.message == "Failed to find member to call";
  EXPECT_TRUE(refused);
}

// Conversation 10, a one-to-one conversation with Ben, a favourite.
const char *const DUOLOGUE_CYCLE = R"({"change_sequence": 4, "type": 0, "title": "Ben Kowalski", "flags": 16,
  "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 12, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "Ben Kowalski", "flags": 4, "uid": "010000001122334455667701beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hi"}, {"index": 2, "origin": 0, "text": "ho"}]})";
const char *const DUOLOGUE_UPDATE = R"({"change_sequence": 5, "type": 0, "title": "Ben Kowalski", "flags": 8,
  "permitted": 0, "members": [
   {"index": 0, "name": "Ada", "flags": 12, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "Ben Kowalski", "flags": 4, "uid": "010000001122334455667701beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hi"}, {"index": 2, "origin": 0, "text": "ho"}]})";

TEST_F(SidebarViewModels, DuologueFavouriteAndMuteAreAskedForAndFollowTheNextState) {
  ASSERT_NO_FATAL_FAILURE(startCore(GROUP_CYCLE, DUOLOGUE_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("10"));
  std::shared_ptr<ChatViewModel> chat = open("10");
  auto duologue = std::dynamic_pointer_cast<DuologueDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(duologue);
  EXPECT_TRUE(duologue->isFavourite());
  EXPECT_TRUE(duologue->imCapable());
  EXPECT_FALSE(duologue->isMuted());
  Heard heard(duologue.get());
  duologue->toggleFavourite();
  duologue->toggleFavourite();
  duologue->toggleMute();
  std::vector<std::string> asked = imRequests(1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "IM_MUTE_CONVERSATION"), 1);
  // A favourite still marked is asked away twice: the mark has not changed.
  ASSERT_TRUE(wait_for(
      [&] { return record_values(s, "r['event'] == 'request' and r['name'] == 'REMOVE_FAVOURITE'", "r['summary']").size() == 2; },
      30, "two favourite removals"));
  EXPECT_TRUE(record_values(s, "r['event'] == 'request' and r['name'] == 'ADD_AS_FAVOURITE'", "r['summary']").empty());
  EXPECT_TRUE(duologue->isFavourite());
  EXPECT_TRUE(heard.names.empty());

  ASSERT_NO_FATAL_FAILURE(update(chat, DUOLOGUE_UPDATE, 10, [](const IMDetail &d) { return (d.flags & 8) != 0; }));
  EXPECT_FALSE(duologue->isFavourite());
  EXPECT_TRUE(duologue->isMuted());
  // The permission is read again, but only a new binding shows it.
  EXPECT_FALSE(duologue->imCapable());
  EXPECT_EQ(std::count(heard.names.begin(), heard.names.end(), "chatFavouriteStatusChanged"), 1);
  EXPECT_EQ(std::count(heard.names.begin(), heard.names.end(), "chatMuteChanged 10"), 1);
}

TEST_F(SidebarViewModels, TheHeaderFollowsTheCoreAndItsStarAsksTheService) {
  ASSERT_NO_FATAL_FAILURE(startCore(GROUP_CYCLE, DUOLOGUE_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  ASSERT_NO_FATAL_FAILURE(subscribe("10"));
  std::shared_ptr<ChatViewModel> group = open("9");
  auto groupBar = std::dynamic_pointer_cast<GroupTopbarViewModel>(group->topbarViewModel);
  ASSERT_TRUE(groupBar);
  EXPECT_EQ(groupBar->title(), "Team");
  EXPECT_FALSE(groupBar->isFavourite());
  EXPECT_FALSE(groupBar->hasActiveMeeting());
  std::shared_ptr<ChatViewModel> duologue = open("10");
  auto duologueBar = std::dynamic_pointer_cast<DuologueTopbarViewModel>(duologue->topbarViewModel);
  ASSERT_TRUE(duologueBar);
  EXPECT_EQ(duologueBar->title(), "Ben Kowalski");
  EXPECT_TRUE(duologueBar->isFavourite());

  std::vector<std::string> heard;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatFavouriteStatusChanged(), duologueBar.get(),
      [&](const FavouriteChange &f) { heard.push_back(f.convid.value_or("none")); });
  groupBar->toggleFavourite();
  duologueBar->toggleFavourite();
  ASSERT_TRUE(wait_for(
      [&] {
        return record_values(s, "r['event'] == 'request' and r['name'] == 'ADD_AS_FAVOURITE'", "r['summary']").size() ==
                   1 &&
               record_values(s, "r['event'] == 'request' and r['name'] == 'REMOVE_FAVOURITE'", "r['summary']").size() ==
                   1;
      },
      30, "one favourite added and one removed"));
  // The star waits for the service's next state.
  EXPECT_TRUE(duologueBar->isFavourite());
  EXPECT_TRUE(heard.empty());
  ASSERT_NO_FATAL_FAILURE(update(duologue, DUOLOGUE_UPDATE, 10, [](const IMDetail &d) { return (d.flags & 16) == 0; }));
  EXPECT_FALSE(duologueBar->isFavourite());
  EXPECT_EQ(heard, (std::vector<std::string>{"10"}));
}

// A conversation the contact lists hold as a favourite: its star goes
// out and comes back with the service's next state of it.
TEST_F(SidebarViewModels, AListedFavouritesStarFollowsTheServiceBothWays) {
  ASSERT_NO_FATAL_FAILURE(startCore(GROUP_CYCLE));
  const std::string listed = "880000000001";
  post("/action", R"({"action":"im_subscribe","convid":)" + listed + "}");
  ASSERT_TRUE(waitDetail(listed, [](const IMDetail &d) { return d.changeSeq > 0; }));
  std::shared_ptr<ChatViewModel> chat = open(listed);
  auto bar = std::dynamic_pointer_cast<GroupTopbarViewModel>(chat->topbarViewModel);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->isFavourite());
  for (bool favourite : {false, true}) {
    SCOPED_TRACE(favourite ? "added" : "removed");
    bar->toggleFavourite();
    ASSERT_NO_FATAL_FAILURE(take(chat, [&](const IMDetail &d) { return ((d.flags & 16) != 0) == favourite; }));
    EXPECT_EQ(bar->isFavourite(), favourite);
  }
}

}  // namespace
