// The conversation header's view models: conversation details to title and
// subtitle (presence, last seen, do-not-disturb, member count, typing), the
// broadcasts with their sender and "convid", the meeting fields of a group,
// and the actions (favourite, meet now against the recording fake of the
// local API; calls through a recording starter).
#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_recorded.h"
#include "tests/support/topbar_recording_calls.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"

namespace {

using P = ChatModel::ChatProperties;

// Texts whose arguments show in the result.
void useTestTexts() {
  // Short, distinct texts let an expected subtitle show which key was chosen and which arguments
  // filled it. The "_1" member text has no placeholder and the "_n" one takes the count, so 1 must
  // read "one member" while 0 goes through the plural form and reads "0 members".
  QHash<QString, QString> t;
  t["group_members_1"] = "one member";
  t["group_members_n"] = "%d members";
  t["presence_online"] = "online";
  t["presence_busy"] = "busy";
  t["presence_dnd"] = "dnd";
  t["presence_dnd_until_today"] = "dnd until %@";
  t["presence_dnd_until_tomorrow"] = "dnd until tomorrow %@";
  t["presence_dnd_until_date"] = "dnd until %@ %@";
  t["presence_room"] = "room";
  t["presence_room_busy"] = "room busy";
  t["presence_room_offline"] = "room offline";
  t["presence_lastSeen_today"] = "seen today %@";
  t["presence_lastSeen_yesterday"] = "seen yesterday %@";
  t["presence_lastSeen_date"] = "seen %@";
  t["presence_typing"] = "typing";
  t["presence_typing_named"] = "%@ typing";
  t["presence_typing_named_2"] = "%@ and %@ typing";
  t["presence_typing_named_n"] = "%@, %@ and %d more typing";
  // The tables replace those l10n already uses, not just this fixture's, which is why TearDown()
  // puts the English resources back.
  l10n::useTables(StringTables{t, std::nullopt, {}});
}

// The index 3 is what a one-to-one call must hand to the starter, as in "member 5 3 video". An
// argument left out stays absent in the partner, which is a different case from presence 0.
IMDetail::Other partner(std::optional<uint32_t> presence, std::optional<int64_t> lastActive = std::nullopt,
                        std::optional<uint64_t> dndEnd = std::nullopt) {
  IMDetail::Other o;
  o.index = 3;
  o.imPresence = presence;
  o.lastActiveIm = lastActive;
  o.dndEndTime = dndEnd;
  return o;
}

// Type 1 makes a group and 0 a one-to-one conversation; avatar type 2 turns the partner into a
// room. Colour 7 and the initials "TT" are fixed, so a test can build an avatar of equal value, or
// one that differs in just the colour.
IMDetail detail(uint32_t type, const std::string &title, std::optional<IMDetail::Other> other = std::nullopt,
                std::vector<int64_t> typing = {}, uint32_t avatarType = 0) {
  IMDetail d;
  d.type = type;
  d.title = title;
  d.other = std::move(other);
  d.typing = std::move(typing);
  d.avatar = Avatar::create(avatarType, 7, std::string("TT"), std::nullopt);
  return d;
}

// Builds a loaded conversation by hand, with no fetch. A member's index equals its position in
// names, so typing {1, 0} on Ann, Bob, Cy, Di means Bob, then Ann.
std::shared_ptr<ChatModel> chat(const std::string &convid, std::optional<IMDetail> d, int64_t activeMembers = 0,
                                std::vector<std::string> names = {}) {
  std::shared_ptr<ChatModel> m = ChatModel::create(convid);
  m->detail = std::move(d);
  m->membersModel = std::make_shared<MembersModel>(convid, m);
  for (size_t i = 0; i < names.size(); i++) {
    IMMembers::IMMember member;
    member.index = static_cast<int64_t>(i);
    member.name = names[i];
    m->membersModel->members.push_back(member);
  }
  // The count goes into both models so that they agree from the start. The meeting test later
  // changes the chat's count alone and expects the subtitle to follow it.
  m->membersModel->setActiveMemberCount(activeMembers);
  m->setActiveMemberCount(activeMembers);
  return m;
}

// Chooses the header form as ChatViewModel does: type 1 gets the group form, and everything else,
// a missing detail included, gets the one-to-one form. The clock holds a copy of now, so presence
// texts are worked out against the fixture's noon however long the test takes.
std::shared_ptr<TopbarViewModel> topbarFor(const std::shared_ptr<ChatModel> &m, const QDateTime &now) {
  if (m->detail && m->detail->type == 1) return std::make_shared<GroupTopbarViewModel>(m);
  return std::make_shared<DuologueTopbarViewModel>(m, nullptr, [now] { return now; });
}

// SetUp() gives every test the core application, the test texts and a fixed noon, but no server. A
// test whose actions must reach the local API calls startFake() itself before the first of them.
class TopbarViewModels : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    useTestTexts();
    // Noon, local time, so that "today" and "yesterday" do not hang on the
    // moment the test runs.
    now = QDateTime(QDate(2026, 3, 11), QTime(12, 0));
  }
  void TearDown() override {
    l10n::useTables(StringTables::fromResources({"en"}));
  }
  void startFake() {
    fake = std::make_unique<FakeLocalApi>();
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // The recorded actions with their convid, once `count` have arrived.
  std::vector<std::string> sent(size_t count) {
    // The expression is evaluated for each recorded request. The default for a missing convid
    // keeps an action without one from failing the lookup; it then ends in a space.
    return fake_recorded_texts(*fake, count,
                               "r['json']['action'] + ' ' + r['json'].get('convid', '')");
  }
  // Moves by calendar days and then sets the wall-clock time, so at(-1, 18, 30) is 18:30 on 10
  // March local time, whatever the length of the days between.
  int64_t at(int day, int hour, int minute) const {
    return QDateTime(now.date().addDays(day), QTime(hour, minute)).toSecsSinceEpoch();
  }
  QDateTime now;
  std::unique_ptr<FakeLocalApi> fake;
};

// Expected times and dates are formatted with DateHelper itself, because their form depends on the
// locale. The test therefore checks which text and which instant were chosen, not how a time is
// written.
TEST_F(TopbarViewModels, ConversationDetailsGiveTitleAndSubtitle) {
  const int64_t justAfterMidnight = at(0, 0, 1);
  const QString midnightTime = DateHelper::timeText(QDateTime::fromSecsSinceEpoch(justAfterMidnight));
  // Yesterday 18:30 is only 17.5 hours before the fixed noon, yet it must read "seen yesterday".
  // The choice has to go by the calendar date; a rule of "less than 24 hours ago" would call it
  // today.
  const int64_t yesterday = at(-1, 18, 30);
  const QString yesterdayTime = DateHelper::timeText(QDateTime::fromSecsSinceEpoch(yesterday));
  const int64_t dayBefore = at(-2, 9, 0);
  const QString dayBeforeDate = DateHelper::dateText(QDateTime::fromSecsSinceEpoch(dayBefore),
                                                     DateHelper::DateStyle::shortStyle);
  // 17:00 on the fixed day is five hours ahead of now, so the end of do-not-disturb falls under
  // the "until today" text.
  const int64_t dndEnd = at(0, 17, 0);
  const QString dndTime = DateHelper::timeText(QDateTime::fromSecsSinceEpoch(dndEnd));
  const std::vector<std::string> team = {"Ann", "Bob", "Cy", "Di"};
  // In these cases presence 2 is online, 1 away, 3 busy, 4 do-not-disturb and 0 offline. A room
  // differs from a person in three of them: away reads "room" and ignores the last-active time,
  // busy has its own text, and offline is spelled out where a person's subtitle stays empty.
  struct Case {
    const char *what;
    std::shared_ptr<ChatModel> model;
    std::string title, subtitle;
  } cases[] = {
      {"online", chat("1", detail(0, "Ann", partner(2))), "Ann", "online"},
      {"away, seen just after midnight", chat("1", detail(0, "Ann", partner(1, justAfterMidnight))), "Ann",
       "seen today " + midnightTime.toStdString()},
      {"away, seen yesterday", chat("1", detail(0, "Ann", partner(1, yesterday))), "Ann",
       "seen yesterday " + yesterdayTime.toStdString()},
      {"away, seen the day before yesterday", chat("1", detail(0, "Ann", partner(1, dayBefore))), "Ann",
       "seen " + dayBeforeDate.toStdString()},
      {"away without a last-active time", chat("1", detail(0, "Ann", partner(1))), "Ann", ""},
      {"busy", chat("1", detail(0, "Ann", partner(3))), "Ann", "busy"},
      {"do not disturb", chat("1", detail(0, "Ann", partner(4))), "Ann", "dnd"},
      {"do not disturb until today", chat("1", detail(0, "Ann", partner(4, std::nullopt, dndEnd))), "Ann",
       "dnd until " + dndTime.toStdString()},
      {"offline person", chat("1", detail(0, "Ann", partner(0))), "Ann", ""},
      {"unknown presence", chat("1", detail(0, "Ann", partner(std::nullopt))), "Ann", ""},
      {"no partner", chat("1", detail(0, "Ann")), "Ann", ""},
      {"offline room", chat("1", detail(0, "Room 4", partner(0), {}, 2)), "Room 4", "room offline"},
      {"away room", chat("1", detail(0, "Room 4", partner(1, dayBefore), {}, 2)), "Room 4", "room"},
      {"busy room", chat("1", detail(0, "Room 4", partner(3), {}, 2)), "Room 4", "room busy"},
      {"room in do not disturb reads as a person", chat("1", detail(0, "Room 4", partner(4), {}, 2)), "Room 4",
       "dnd"},
      {"partner typing", chat("1", detail(0, "Ann", partner(2), {0})), "Ann", "typing"},
      {"group of one", chat("2", detail(1, "Team"), 1), "Team", "one member"},
      {"group of none", chat("2", detail(1, "Team"), 0), "Team", "0 members"},
      {"group of five", chat("2", detail(1, "Team"), 5), "Team", "5 members"},
      {"no detail", chat("3", std::nullopt), "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // No modelChanged() follows: construction alone must fill the title and subtitle. The header
    // is built after the conversation has loaded, so it cannot count on a later change to bring
    // the first values.
    std::shared_ptr<TopbarViewModel> vm = topbarFor(c.model, now);
    EXPECT_EQ(vm->title(), c.title);
    EXPECT_EQ(vm->subtitle(), c.subtitle);
  }

  // Typing in a group replaces the member count; positions come from the
  // service, so one outside the member list names nobody.
  struct Typing {
    const char *what;
    std::vector<int64_t> typing;
    std::string subtitle;
  } typing[] = {
      {"one typing", {1}, "Bob typing"},
      {"two typing", {1, 0}, "Bob and Ann typing"},
      {"three typing", {2, 0, 1}, "Cy, Ann and 1 more typing"},
      {"four typing", {3, 2, 1, 0}, "Di, Cy and 2 more typing"},
      {"an index out of range is skipped", {9, 1}, "Bob typing"},
      {"only indexes out of range", {9, -1}, "4 members"},
  };
  for (const Typing &c : typing) {
    SCOPED_TRACE(c.what);
    // Names follow the order of the typing list, not that of the members: {2, 0, 1} gives Cy, Ann
    // and one more. With {9, -1} no index finds a member, so the subtitle falls back to the count,
    // "4 members".
    std::shared_ptr<ChatModel> m = chat("2", detail(1, "Team"), 4, team);
    auto vm = std::make_shared<GroupTopbarViewModel>(m);
    // Typing is set after the header is built, so the subtitle starts as the member count and it
    // is the Typing change that has to replace it.
    m->detail->typing = c.typing;
    vm->modelChanged(P::Typing);
    EXPECT_EQ(vm->subtitle(), c.subtitle);
  }
}

TEST_F(TopbarViewModels, ChangesAreBroadcastFromTheViewModelWithItsConversation) {
  // Construction broadcasts too, as the subtitle is rendered then. The header is made before the
  // observers are added, so those first broadcasts stay out of heard.
  std::shared_ptr<ChatModel> m = chat("77", detail(0, "Ann", partner(2)));
  auto vm = std::make_shared<DuologueTopbarViewModel>(m);
  auto other = std::make_shared<DuologueTopbarViewModel>(chat("78", detail(0, "Bo", partner(2))));
  std::vector<std::string> heard;
  std::vector<ObserverToken> tokens;
  // The pointer name is captured by value, since a reference to the loop variable would dangle
  // after its iteration. The observers ask for vm as sender, which keeps the other header's
  // broadcasts out.
  for (const TypedNotificationName<ChatChange> *name :
       {&Broadcasts::chatTitleChanged(), &Broadcasts::chatSubtitleChanged(), &Broadcasts::avatarChanged()})
    tokens.push_back(
        NotificationCenter::defaultCenter().addObserver(*name, vm.get(), [&heard, name](const ChatChange &c) {
          heard.push_back(name->name().text() + " " + c.convid);
        }));
  tokens.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatFavouriteStatusChanged(), vm.get(), [&heard](const FavouriteChange &f) {
        heard.push_back("chatFavouriteStatusChanged " + f.convid.value_or("none"));
      }));

  // The same title and presence again still broadcast.
  vm->modelChanged(P::Title);
  vm->modelChanged(P::Presence);
  // A change in conversation 78 goes out with the other header as sender. If the sender were
  // ignored, "chatTitleChanged 78" would turn up in heard.
  other->modelChanged(P::Title);
  // An avatar equal in colour and initials is no change; another is.
  m->detail->avatar = Avatar::create(0, 7, std::string("TT"), std::nullopt);
  // The avatar is a new object with the old values, so comparing pointers would wrongly report a
  // change here. The next one differs in colour, 8 for 7, and must broadcast.
  vm->modelChanged(P::Avatar);
  m->detail->avatar = Avatar::create(0, 8, std::string("TT"), std::nullopt);
  vm->modelChanged(P::Avatar);
  // Flags: only a change of the favourite bit.
  m->detail->flags = 0x1;
  // 0x1 does not contain the favourite bit 0x10, so the state stays false and nothing is sent,
  // although the flags did change. With 0x10 the first call turns it true and broadcasts; the
  // second finds it true already.
  vm->modelChanged(P::Flags);
  m->detail->flags = 0x10;
  vm->modelChanged(P::Flags);
  vm->modelChanged(P::Flags);
  // Properties the one-to-one header does not show.
  vm->modelChanged(P::ActiveMemberCount);
  vm->modelChanged(P::ChatConference);
  // Nine changes to vm leave four entries: title and presence broadcast unconditionally, while
  // avatar and favourite do so on a real difference.
  EXPECT_EQ(heard, (std::vector<std::string>{"chatTitleChanged 77", "chatSubtitleChanged 77", "avatarChanged 77",
                                             "chatFavouriteStatusChanged 77"}));
  EXPECT_TRUE(vm->isFavourite());
  EXPECT_EQ(vm->avatar()->colour(), 8u);
  // One the service gave neither colour nor initials: the title's initials
  // on a colour of the identity, never a black disc.
  m->detail->avatar = Avatar::create(0, 0, std::string(), std::nullopt);
  vm->modelChanged(P::Avatar);
  EXPECT_NE(vm->avatar()->colour(), 0u);
  EXPECT_EQ(vm->avatar()->initials(), "A");

  // Without a detail the status line stays, with its error line.
  UiLogCapture log;
  // The list is cleared after the detail is gone because the avatar change above has broadcast
  // again. From here on the header must keep its last subtitle, "online", instead of blanking it.
  m->detail.reset();
  heard.clear();
  vm->renderStatusText();
  vm->modelChanged(P::Title);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(vm->subtitle(), "online");
  EXPECT_NE(log.text().find("Render status text failed: Could not get model.detail"), std::string::npos);
}

TEST_F(TopbarViewModels, AGroupFollowsItsMeetingAndTyping) {
  IMDetail d = detail(1, "Team");
  // The meeting is in the detail before the header exists, so the constructor has to pick it up
  // without a ChatConference change.
  d.conference = IMDetail::Conference{4711, "5550100"};
  std::shared_ptr<ChatModel> m = chat("9", d, 3, {"Ann", "Bob", "Cy"});
  auto vm = std::make_shared<GroupTopbarViewModel>(m);
  EXPECT_TRUE(vm->hasActiveMeeting());
  EXPECT_EQ(vm->conferenceId, 4711u);
  EXPECT_EQ(vm->conferenceDn, "5550100");
  std::vector<std::string> heard;
  // The handler reads hasActiveMeeting() during the broadcast, so the flag has to be updated
  // before the broadcast goes out. Sending first would record "9 on" for the change that ends the
  // meeting.
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::meetingActiveStatusChanged(), vm.get(), [&](const ChatChange &c) {
        heard.push_back(c.convid + (vm->hasActiveMeeting() ? " on" : " off"));
      });
  // Every conference change broadcasts, also when nothing changed; the
  // meeting's number and id stay after it ends.
  vm->modelChanged(P::ChatConference);
  m->detail->conference.reset();
  vm->modelChanged(P::ChatConference);
  vm->modelChanged(P::ChatConference);
  EXPECT_EQ(heard, (std::vector<std::string>{"9 on", "9 off", "9 off"}));
  EXPECT_EQ(vm->conferenceId, 4711u);
  EXPECT_EQ(vm->conferenceDn, "5550100");

  // A count change while someone types waits; when typing stops the
  // subtitle shows the count as it is then.
  m->detail->typing = {0};
  // The header is not added as a handler of the model in this test, so each change is set on the
  // model first and then passed on by hand.
  vm->modelChanged(P::Typing);
  EXPECT_TRUE(vm->displayingTyping);
  m->setActiveMemberCount(5);
  vm->modelChanged(P::ActiveMemberCount);
  EXPECT_EQ(vm->subtitle(), "Ann typing");
  m->detail->typing.clear();
  // The count must be read again when typing ends. A subtitle saved when Ann began to type would
  // bring back "3 members", although the count has been 5 since.
  vm->modelChanged(P::Typing);
  EXPECT_FALSE(vm->displayingTyping);
  EXPECT_EQ(vm->subtitle(), "5 members");
  m->setActiveMemberCount(1);
  vm->modelChanged(P::ActiveMemberCount);
  EXPECT_EQ(vm->subtitle(), "one member");
}

TEST_F(TopbarViewModels, CallsGoThroughTheGivenStarter) {
  auto calls = std::make_shared<RecordingCalls>();
  UiLogCapture log;
  // None given: logged and dropped.
  std::make_shared<DuologueTopbarViewModel>(chat("5", detail(0, "Ann", partner(2))))->makeCall(false);
  EXPECT_NE(log.text().find("No call starter"), std::string::npos);
  // The record reads convid, partner index, kind: audioOnly false gives "member 5 3 video" and
  // true gives "member 5 3 audio".
  std::make_shared<DuologueTopbarViewModel>(chat("5", detail(0, "Ann", partner(2))), calls)->makeCall(false);
  std::make_shared<DuologueTopbarViewModel>(chat("5", detail(0, "Ann", partner(2))), calls)->makeCall(true);
  // No partner: an error line and no call.
  std::make_shared<DuologueTopbarViewModel>(chat("6", detail(0, "Lost")), calls)->makeCall(true);
  EXPECT_NE(
      log.text().find("Cannot call (Lost): Could not get model.detail.other.Is this conversation not a duologue?"),
      std::string::npos);
  // A group joins its meeting with video whatever the flag.
  IMDetail d = detail(1, "Team");
  d.conference = IMDetail::Conference{31, "dn"};
  std::make_shared<GroupTopbarViewModel>(chat("7", d, 2), calls)->makeCall(true);
  // Four headers were given the starter, but three calls arrive: the conversation without a
  // partner stops at its error line. The group was asked for audio and still joins conference 31
  // with video.
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"member 5 3 video", "member 5 3 audio", "conference 31 video"}));
}

TEST_F(TopbarViewModels, FavouriteAndMeetNowReachTheCore) {
  startFake();
  UiLogCapture log;
  std::shared_ptr<ChatModel> m = chat("41", detail(1, "Team"), 2);
  auto vm = std::make_shared<GroupTopbarViewModel>(m);
  // Two quick clicks read the same, not yet updated, flag.
  vm->toggleFavourite();
  vm->toggleFavourite();
  // The commands leave from global queues, so sent() waits until the wanted number has arrived.
  // The two texts are equal, so their order does not matter; the later steps each wait for their
  // own action, which makes back() the one just sent.
  EXPECT_EQ(sent(2), (std::vector<std::string>{"im_add_favourite 41", "im_add_favourite 41"}));
  // Plays the core's part: its next detail carries the favourite bit, and the following click
  // therefore asks to remove.
  m->detail->flags = 0x10;
  vm->modelChanged(P::Flags);
  vm->toggleFavourite();
  EXPECT_EQ(sent(3).back(), "im_remove_favourite 41");
  vm->meetNow();
  EXPECT_EQ(sent(4).back(), "im_meet_now 41");
  EXPECT_NE(log.text().find("Meet now clicked for chat 41"), std::string::npos);
}

}  // namespace
