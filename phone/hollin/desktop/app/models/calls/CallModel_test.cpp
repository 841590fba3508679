// The call model and its call records: newness of a calls part, the order
// of its two events, and what each record makes of the core's call.
#include "phone/hollin/desktop/app/models/calls/CallModel.h"

#include <gtest/gtest.h>

#include "tests/support/ui_log_capture.h"

namespace {

using Call = State::Calls::Call;
using Participant = Call::Participant;

// Name and avatar initials come from the id, so a check for "I2" shows which participant a record
// took its picture from. By default a person is in state 4 and has neither a conference state nor
// a role.
Participant person(uint32_t id, bool self, std::string number, std::optional<uint32_t> conf = std::nullopt,
                   uint32_t state = 4, std::optional<uint32_t> role = std::nullopt) {
  Participant p;
  p.id = id;
  p.isSelf = self;
  p.number = std::move(number);
  p.name = "P" + std::to_string(id);
  p.confState = conf;
  p.state = state;
  p.role = role;
  p.avatar = Avatar::create(0, id, "I" + std::to_string(id), std::nullopt);
  return p;
}

std::shared_ptr<CallModel> model() {
  // The increment makes the start report success. Since the engine is started once per process,
  // this function runs for the first model at most.
  static int started = 0;
  auto m = std::make_shared<CallModel>([] { return ++started > 0; });
  return m;
}

// Keeps the events as text in the order they were raised, so one comparison checks both which
// events came and their order.
struct Events {
  std::vector<std::string> got;
  void changed(CallModel::CallProperties p) {
    got.push_back(p == CallModel::CallProperties::updated ? "updated" : "activeCallChanged");
  }
};

TEST(CallModel, TakesNewerPartsRaisingUpdatedBeforeTheActiveCall) {
  // Capturing starts before the model is made, because the constructor's own log line is checked
  // at the end.
  UiLogCapture log;
  auto m = model();
  auto e = std::make_shared<Events>();
  m->propertyChanged.addHandler(e, &Events::changed);
  // One model takes all the rows in turn, so a row builds on the counter and active call left by
  // those before it. Rows two and three bring an old counter with call 4 and must change nothing,
  // which is why {1, 4} still reports a new active call. {2, 4} names the same call again and
  // gives updated alone. Going from 5 to no call counts as a change.
  struct row {
    int64_t counter;
    std::optional<uint32_t> active;
    std::vector<std::string> events;
  } rows[] = {
      {0, std::nullopt, {"updated"}},
      {0, 4, {}},
      {-1, 4, {}},
      {1, 4, {"updated", "activeCallChanged"}},
      {2, 4, {"updated"}},
      {3, 5, {"updated", "activeCallChanged"}},
      {4, std::nullopt, {"updated", "activeCallChanged"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.counter);
    State::Calls calls;
    calls.counter = r.counter;
    calls.activeCall = r.active;
    calls.list.resize(2);
    m->consumeState(calls);
    EXPECT_EQ(e->got, r.events);
    // Cleared so that the next row sees just its own events.
    e->got.clear();
  }
  EXPECT_TRUE(m->initialised);
  EXPECT_EQ(m->calls.size(), 2u);
  EXPECT_NE(log.text().find("Call state 3: 2 calls in state"), std::string::npos) << log.text();
  // The constructor logs this for a model that finds the engine already running too, so the check
  // does not depend on which test ran first.
  EXPECT_NE(log.text().find("softphone_video_create success"), std::string::npos);
  EXPECT_EQ(callStateText(4), "ECAPI_CALL_STATE(rawValue: 4)");
  EXPECT_EQ(callStateText(99), "ECAPI_CALL_STATE(rawValue: 99)");
}

TEST(CallInfo, FlattensTheCoresCallRecord) {
  struct row {
    const char *what;
    std::function<void(Call &)> make;
    std::function<void(const CallInfo &)> check;
  } rows[] = {
      {"only the user",
       [](Call &c) {
         // With no other party and no title there is nothing to take a name, number or avatar
         // from; the user is found in selfParticipant and not in participants.
         c.title = "";
         c.participants = {person(1, true, "100")};
       },
       [](const CallInfo &i) {
         EXPECT_TRUE(i.participants.empty());
         EXPECT_FALSE(i.number);
         EXPECT_EQ(i.name, "");
         EXPECT_FALSE(i.avatar);
         EXPECT_TRUE(i.selfParticipant);
         EXPECT_FALSE(i.callHold);
       }},
      {"a plain call with a held far end",
       [](Call &c) {
         // An empty title makes the name fall back to the far end's number, "200".
         c.title = "";
         c.state = 5;
         c.participants = {person(1, true, "100"), person(2, false, "200", std::nullopt, 5)};
       },
       [](const CallInfo &i) {
         EXPECT_EQ(i.number, "200");
         EXPECT_EQ(i.name, "200");
         EXPECT_TRUE(i.callHold);
         EXPECT_TRUE(i.selfHold);
         ASSERT_TRUE(i.avatar);
         EXPECT_EQ(i.avatar->initials(), "I2");
         // Looking up by id finds the user as well, although participants leaves the user out.
         EXPECT_TRUE(i.hasParticipant(1));
         EXPECT_TRUE(i.participant(2));
         EXPECT_FALSE(i.hasParticipant(3));
       }},
      {"a conference with one never in it",
       [](Call &c) {
         c.classification = 1;
         c.title = "Sync";
         // Of the conference states 1, 4 and 0, just person 3 with state 4 stays in participants.
         // Person 2 is left out of the list, yet still supplies the avatar.
         c.participants = {person(1, true, "100"), person(2, false, "200", 1, 5), person(3, false, "300", 4),
                           person(4, false, "400", 0)};
       },
       [](const CallInfo &i) {
         EXPECT_TRUE(i.isConference);
         EXPECT_FALSE(i.number);
         ASSERT_EQ(i.participants.size(), 1u);
         EXPECT_EQ(i.participants[0].id, 3u);
         EXPECT_EQ(i.avatar->initials(), "I2");
         EXPECT_TRUE(i.callHold);
         EXPECT_EQ(i.name, "Sync");
         EXPECT_FALSE(i.role);
       }},
      {"a town hall with the user attending",
       [](Call &c) {
         c.classification = 4;
         // The two roles differ, so the expected 3 proves that the record carries the user's role
         // and not the other person's 2.
         c.participants = {person(1, true, "100", 2, 4, 3), person(2, false, "200", 2, 4, 2)};
       },
       [](const CallInfo &i) {
         EXPECT_TRUE(i.isTownHall);
         EXPECT_TRUE(i.isConference);
         EXPECT_EQ(i.role, 3u);
       }},
      {"a consultation call, forwarded, without target texts",
       [](Call &c) {
         c.classification = 3;
         // Reason 2 alone makes redirectedBy present, with empty texts; the next row has texts but
         // reason 1 and gets none.
         c.redirectReason = 2;
         c.participants = {person(2, false, "200")};
       },
       [](const CallInfo &i) {
         EXPECT_EQ(i.type, CallInfo::CallType::consultation);
         ASSERT_TRUE(i.redirectedBy);
         EXPECT_EQ(i.redirectedBy->name, "");
         EXPECT_EQ(i.redirectedBy->number, "");
       }},
      {"another redirect reason with target texts",
       [](Call &c) {
         c.redirectReason = 1;
         c.targetName = "T";
         c.targetNumber = "9";
       },
       [](const CallInfo &i) { EXPECT_FALSE(i.redirectedBy); }},
      {"screen content enabled without the permission, no video",
       [](Call &c) {
         // Availability 3 is not enough to share the screen: the permission bit 0x10, set in the
         // last row, is missing here.
         c.evsipPcAvailability = 3;
         c.evsipVideoAvailability = 1;
         c.recording = 2;
         c.conferenceControlSet = 4;
       },
       [](const CallInfo &i) {
         EXPECT_FALSE(i.canScreenShare);
         EXPECT_TRUE(i.audioOnly);
         EXPECT_TRUE(i.canRecord);
         EXPECT_TRUE(i.conferenceIsRecording);
         // Compares with a present false. In the last row no control set is given, and the same
         // field is expected to hold no value at all.
         EXPECT_EQ(i.conferenceShowLockControls, false);
         EXPECT_EQ(i.conferenceShowEndMeeting, true);
       }},
      {"screen content available with the permission",
       [](Call &c) {
         c.evsipPcAvailability = 2;
         c.evsipVideoAvailability = 2;
         c.evsipPermittedActions = 0x10;
       },
       [](const CallInfo &i) {
         EXPECT_TRUE(i.canScreenShare);
         EXPECT_FALSE(i.audioOnly);
         EXPECT_FALSE(i.canRecord);
         EXPECT_FALSE(i.conferenceShowLockControls);
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    Call c;
    c.id = 7;
    r.make(c);
    r.check(CallInfo(c));
  }
}

}  // namespace
