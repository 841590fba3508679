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
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"

namespace {

using Member = GroupDetailSidebarViewModel::Member;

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

template <class Condition>
bool turn(Condition done, int seconds = 30) {
  return wait_until(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      std::chrono::seconds(seconds), std::chrono::milliseconds(5));
}

std::vector<std::string> names(const std::vector<Member> &members) {
  std::vector<std::string> out;
  for (const Member &m : members) out.push_back(m.name);
  return out;
}

const Member *byIndex(const std::vector<Member> &members, int64_t index) {
  for (const Member &m : members)
    if (m.index == index) return &m;
  return nullptr;
}

class SidebarViewModels : public ImApiFixture {
 protected:
  void SetUp() override {
    ImApiFixture::SetUp();
    uiTestCoreApplication();
  }
  void TearDown() override {
    DetailSidebarViewModel::commandQueue().drain();
    conversationQueue().drain();
    ImApiFixture::TearDown();
  }
  // The core signed in with conversation 9's (and 10's) cycle.
  void startCore(const std::string &ten = "") {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); c=f['conversations']\n"
        "c[0]['cycle']=json.loads(sys.argv[2])\n"
        "if sys.argv[3]: c[1]['cycle']=json.loads(sys.argv[3])\n"
        "json.dump(f, open(sys.argv[4], 'w'))",
        {im_fixture, GROUP_CYCLE, ten, path});
    start_all(path);
    ASSERT_FALSE(HasFatalFailure());
    EcapiHttpHandler::shared().setPort(port);
  }
  // Subscribes and waits until the core holds the detail and a message.
  void subscribe(const std::string &id) {
    post("/action", R"({"action":"im_subscribe","convid":)" + id + "}");
    ASSERT_TRUE(waitDetail(id, [](const IMDetail &d) { return d.changeSeq > 0 && d.messageRange && d.messageRange->end >= 2; }))
        << "conversation " << id;
  }
  // Waits until the core's detail holds; its change sequence then.
  std::optional<int64_t> waitDetail(const std::string &id, const std::function<bool(const IMDetail &)> &holds) {
    int64_t seq = 0;
    bool held = wait_for(
        [&] {
          std::optional<IMDetail> d = ImDetailRequest(id).send();
          if (!d || !d->memberFlags || !holds(*d)) return false;
          seq = d->changeSeq;
          return true;
        },
        60, "conversation " + id);
    if (!held) return std::nullopt;
    return seq;
  }
  // The conversation opened as the subscriptions open it: the chat view
  // model builds the sidebar's view model once the first fetch is in.
  std::shared_ptr<ChatViewModel> open(const std::string &id) {
    std::shared_ptr<ChatModel> model = ChatModel::create(id);
    auto vm = std::make_shared<ChatViewModel>(model, std::shared_ptr<SubscriptionsViewModel>());
    model->propertyChanged.addHandler(vm, &ChatViewModel::modelChanged);
    std::optional<int64_t> seq = waitDetail(id, [](const IMDetail &d) { return d.changeSeq > 0; });
    EXPECT_TRUE(seq) << "conversation " << id;
    model->consumeState({id, seq.value_or(1)});
    EXPECT_TRUE(turn([&] { return vm->initialised; })) << "conversation " << id << ": members "
                                                       << model->membersModel->members.size() << ", seq "
                                                       << model->changeSeq;
    return vm;
  }
  // Has the service push the update, waits until the core shows it and
  // lets the chat model take it.
  void update(const std::shared_ptr<ChatViewModel> &vm, const char *cycle, int conversation,
              const std::function<bool(const IMDetail &)> &holds) {
    // One command a line.
    std::string compact = cycle;
    std::replace(compact.begin(), compact.end(), '\n', ' ');
    command(std::string(R"({"conversation": )") + std::to_string(conversation) + R"(, "cycle": )" + compact + "}");
    // The core numbers its changes a moment after it takes them.
    const int64_t before = vm->model->changeSeq;
    std::optional<int64_t> got =
        waitDetail(vm->convid, [&](const IMDetail &d) { return d.changeSeq > before && holds(d); });
    ASSERT_TRUE(got) << "conversation " << vm->convid;
    const int64_t seq = *got;
    ASSERT_GT(seq, vm->model->changeSeq) << "conversation " << vm->convid;
    vm->model->consumeState({vm->convid, seq});
    ASSERT_TRUE(turn([&] { return vm->model->detail && vm->model->detail->changeSeq >= seq; }));
    conversationQueue().drain();
    for (int i = 0; i < 5; i++) QCoreApplication::processEvents();
  }
  // The IM requests the service received, by action name, in order, once
  // it has received n of them.
  std::vector<std::string> imRequests(size_t n) {
    DetailSidebarViewModel::commandQueue().drain();
    std::vector<std::string> out;
    wait_for(
        [&] {
          out = record_values(s, "r['event'] == 'im_request' and r['action'] not in (3072, 3073, 3080, 3095)",
                              "r['name']");
          return out.size() >= n;
        },
        30, std::to_string(n) + " IM requests");
    for (std::string &name : out)
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    return out;
  }
  // A directory user's id as the core writes it, found by name.
  std::string directoryUid(const std::string &name) {
    std::optional<SearchResults> found = ContactableSearchRequest(name).send();
    if (found)
      for (const SearchResults::Result &r : found->results)
        if (const auto *g = std::get_if<SearchResults::Global>(&r); g && g->userUid) return *g->userUid;
    return "";
  }
  std::vector<std::string> imLines(int action) {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == " + std::to_string(action), "r['line']");
  }
};

// What the sidebar hears from one view model, by name.
struct Heard {
  explicit Heard(const void *sender) {
    for (const NotificationName *n :
         {&Broadcasts::chatMembersChanged(), &Broadcasts::chatAdminStatusChanged(),
          &Broadcasts::detailSidebarActivityChanged(), &Broadcasts::chatPrivacyChanged(),
          &Broadcasts::chatMuteChanged(), &Broadcasts::detailSidebarTitleChanged(),
          &Broadcasts::detailSidebarDescriptionChanged(), &Broadcasts::avatarChanged(),
          &Broadcasts::chatFavouriteStatusChanged(), &Broadcasts::duologueDetailsChanged()})
      tokens.push_back(NotificationCenter::defaultCenter().addObserver(*n, sender, [this](const Notification &note) {
        const std::any *convid = note.value("convid");
        names.push_back(note.name.text() +
                        (convid ? " " + std::any_cast<std::string>(*convid) : std::string()));
      }));
  }
  std::vector<std::string> names;
  std::vector<ObserverToken> tokens;
};

TEST_F(SidebarViewModels, GroupMembersRightsAndUpdatesFollowTheCoresState) {
  ASSERT_NO_FATAL_FAILURE(startCore());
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
  ASSERT_NO_FATAL_FAILURE(startCore());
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
  for (int i = 0; i < 5; i++) QCoreApplication::processEvents();
  EXPECT_TRUE(heard.names.empty());
  EXPECT_EQ(group->chatTitle(), "Team");
  EXPECT_FALSE(group->isMuted());
  EXPECT_TRUE(byIndex(group->members(), 2)->isAdmin);
}

TEST_F(SidebarViewModels, CallingAMemberGoesToTheInstalledStarterOrIsRefused) {
  struct Recorder : DetailSidebarCalls {
    void callMember(const std::string &convid, int64_t index, const std::string &uid, bool audioOnly) override {
      calls.push_back(convid + " " + std::to_string(index) + " " + uid + (audioOnly ? " audio" : " video"));
    }
    void callNumber(const UserNumber &, bool) override {}
    std::vector<std::string> calls;
  };
  ASSERT_NO_FATAL_FAILURE(startCore());
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> chat = open("9");
  auto group = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(group);
  auto recorder = std::make_shared<Recorder>();
  DetailSidebarCalls::install(recorder);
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
  DetailSidebarCalls::install(nullptr);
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
  ASSERT_NO_FATAL_FAILURE(startCore(DUOLOGUE_CYCLE));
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

}  // namespace
