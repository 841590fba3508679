// Event sentences in both forms, by payload as the core writes it, with the
// application's own English tables.
#include "phone/hollin/desktop/app/chatpage/InterstitialRenderer.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Loads the English tables before each test, because the expected values are finished English
// sentences, not keys.
class Interstitials : public ::testing::Test {
 protected:
  void SetUp() override { l10n::useTables(StringTables::fromResources({"en-US"})); }
};

// Builds a payload through the application's own JSON reader and parser, so the rows below also
// cover how field names and absent fields arrive. Bad JSON marks the test as failed, but the
// function still goes on to parse.
std::shared_ptr<const IMMessagePayload> payload(const std::string &json, uint32_t type) {
  JsonDocument d;
  std::string why;
  EXPECT_TRUE(d.read(json, false, &why)) << json;
  return IMMessagePayload::parse(d.root().object(), type);
}

// The email is optional because only the sentence for type 17 shows it.
IMMembers::IMMember member(int64_t index, std::string name, uint32_t flags, std::optional<std::string> email = {}) {
  IMMembers::IMMember m;
  m.index = index;
  m.name = std::move(name);
  m.flags = flags;
  m.email = std::move(email);
  return m;
}

// The same bits as selfFlag (1 << 3) and activeAtCommitFlag (1 << 5) in the renderer, which keeps
// its own to itself; a change there has to be repeated here.
constexpr uint32_t SELF = 8, COMMITTED = 32;

// The user, when present, has index 0 and the others count from 1, so a subject_index of 0 makes
// the user the creator and 1 makes it M1. Everyone is committed: group(6, true) holds seven
// committed members.
std::vector<IMMembers::IMMember> group(int others, bool withUser) {
  std::vector<IMMembers::IMMember> out;
  if (withUser) out.push_back(member(0, "Me", SELF | COMMITTED));
  for (int i = 1; i <= others; i++) out.push_back(member(i, "M" + std::to_string(i), COMMITTED));
  return out;
}

// The people have indexes 2, 5 and 6 at places 0, 1 and 2, so a lookup by place would fail. None
// of them is committed, which does not matter outside the group rows; those bring their own
// members.
TEST_F(Interstitials, FullFormOfMembershipAndGroupEvents) {
  const std::vector<IMMembers::IMMember> people = {member(2, "Me", SELF), member(5, "Bo", 0, "bo@example.org"),
                                                   member(6, "Cy", 0)};
  struct Case {
    std::string json;
    uint32_t type;
    std::vector<IMMembers::IMMember> members;
    std::string expected;
  };
  // Index 9 belongs to nobody and leaves a leading space, as does a payload without a subject. The
  // group rows sit on both sides of the limit: with the user as creator, six others are named and
  // seven are counted, while for another creator seven members with the user included are already
  // a number.
  const std::vector<Case> cases = {
      {R"({"subject_index":2,"object_index":5})", 1, people, "You added Bo"},
      {R"({"subject_index":9,"object_index":5})", 1, people, " added Bo"},
      {R"({"subject_index":2,"object_index":2})", 1, people, "You added Me"},
      {R"({"subject_index":5,"object_index":2})", 1, people, "Bo added you"},
      {R"({"subject_index":5,"object_index":6})", 2, people, "Bo removed Cy"},
      {R"({"subject_index":2})", 3, people, "You joined"},
      {R"({"object_index":5})", 4, people, " left"},
      {R"({"subject_index":6})", 6, people, "Cy started a meeting"},
      {R"({"subject_index":5,"title":"New"})", 10, people, "Bo renamed the group to New"},
      {R"({"subject_index":2,"title":"New"})", 10, people, "You renamed the group to New"},
      {R"({"subject_index":2})", 11, people, "You made the group public"},
      {R"({"subject_index":6})", 12, people, "Cy made the group private"},
      {R"({"object_index":5})", 13, people, "This is the start of your conversation with Bo"},
      {R"({"subject_index":2,"object_index":5})", 16, people, "Bo accepted your invitation"},
      {R"({"subject_index":2,"object_index":5})", 17, people, "Bo already has an account as bo@example.org"},
      // Groups: created by another with the user and two others; with seven
      // including the user; by the user with eight; by the user alone.
      {R"({"subject_index":1,"title":"T"})", 9, group(2, true), "M1 created the group T with you, M1, M2"},
      {R"({"subject_index":1,"title":"T"})", 9, group(6, true), "M1 created the group T with 7 members"},
      {R"({"subject_index":0,"title":"T"})", 5, group(7, true), "You created the group T with 7 others"},
      {R"({"subject_index":0,"title":"T"})", 9, group(0, true), "You created the group T"},
      {R"({"subject_index":1,"title":"T"})", 9, group(3, false), "M1 created the group T with M1, M2, M3"},
      {R"({"subject_index":0,"title":"T"})", 9, group(6, true), "You created the group T with M1, M2, M3, M4, M5, M6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json + " type " + std::to_string(c.type));
    // The shared pointer from payload() is a temporary that lives until the whole expression ends,
    // so the raw pointer stays valid while render reads it.
    EXPECT_EQ(InterstitialRenderer::render(payload(c.json, c.type).get(), c.members).toStdString(), c.expected);
  }
}

// Calls have type 7 in every row; direction, outcome, media, number and redirection vary.
TEST_F(Interstitials, FullFormOfCalls) {
  const std::vector<IMMembers::IMMember> people = {member(2, "Me", SELF), member(5, "Bo", 0)};
  struct Case {
    std::string json;
    std::vector<IMMembers::IMMember> members;
    std::string expected;
  };
  // The first row has no members, so the caller is unknown and the call reads as outgoing with the
  // object's number. Where the target has both a name and a number, "Ann" wins over "100"; an
  // empty target leaves the sentence open at its end. Reason 0 and an outgoing call both drop the
  // redirection. A duration of 125 reads as "2 minutes".
  const std::vector<Case> cases = {
      {R"({"subject_index":2,"outcome":1,"media_status":1,"object":{"display_number":"200"}})", {},
       "Outgoing video call, busy (200)"},
      {R"({"subject_index":5,"outcome":3,"media_status":2,"redirect_reason":2,)"
       R"("original_target":{"display_name":"Ann","display_number":"100"},"subject":{"display_number":"300"}})",
       people, "Incoming call, unanswered (300), forwarded from Ann"},
      {R"({"subject_index":5,"outcome":3,"media_status":0,"redirect_reason":3,"original_target":{"display_number":"100"}})",
       people, "Incoming voice call, unanswered, through the hunt group 100"},
      {R"({"subject_index":5,"outcome":2,"media_status":0,"redirect_reason":1,"original_target":{}})", people,
       "Incoming voice call, rejected, transferred from "},
      {R"({"subject_index":5,"outcome":2,"media_status":0,"redirect_reason":0,"original_target":{"display_name":"A"}})",
       people, "Incoming voice call, rejected"},
      {R"({"subject_index":2,"outcome":2,"media_status":0,"redirect_reason":2,"original_target":{"display_name":"A"}})",
       people, "Outgoing voice call, rejected"},
      {R"({"subject_index":2,"outcome":4,"media_status":0,"duration":125})", people, "Outgoing voice call, 2 minutes"},
      {R"({"subject_index":5,"outcome":5,"media_status":1})", people, "Incoming video call, voicemail left"},
      {R"({"subject_index":5,"outcome":0,"media_status":1})", people, "Incoming video call, not connected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(InterstitialRenderer::render(payload(c.json, 7).get(), c.members).toStdString(), c.expected);
  }
}

// Five calls but four log lines: the full form logs each failure, while the short form of an
// attachment payload stays silent.
TEST_F(Interstitials, UnknownAndMissingPayloadsAreLoggedAndEmpty) {
  UiLogCapture log;
  EXPECT_EQ(InterstitialRenderer::render(nullptr, {}), "");
  // Outcome 6 has no sentence, and what gets logged is the payload's type 7, not the outcome.
  EXPECT_EQ(InterstitialRenderer::render(payload(R"({"outcome":6,"subject_index":1,"media_status":0})", 7).get(), {}), "");
  EXPECT_EQ(InterstitialRenderer::render(payload(R"({"string":"x"})", 14).get(), {}), "");
  EXPECT_EQ(InterstitialRenderer::render(payload("{}", 42).get(), {}), "");
  EXPECT_EQ(InterstitialRenderer::renderShort(payload(R"({"string":"x"})", 14).get(), {}, 1), "");
  const std::vector<std::string> lines = log.after_sending();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_NE(lines[0].find("2 VIEWMODEL render(message:members:) | Received nil interstice payload"), std::string::npos)
      << lines[0];
  for (int i : {1, 2, 3}) EXPECT_NE(lines[i].find("1 VIEWMODEL render(message:members:) | Unknown message type "), std::string::npos) << lines[i];
  EXPECT_NE(lines[1].find("type 7"), std::string::npos);
  EXPECT_NE(lines[2].find("type 14"), std::string::npos);
  EXPECT_NE(lines[3].find("type 42"), std::string::npos);
}

// Each person has a full and a first name that differ, so the expected texts show that the full
// one is used.
TEST_F(Interstitials, ShortForm) {
  const std::map<int64_t, std::pair<QString, QString>> names = {{2, {"Me Myself", "Me"}}, {5, {"Bo Brown", "Bo"}}};
  struct Case {
    std::string json;
    uint32_t type;
    std::optional<int64_t> self;
    std::string expected;
  };
  // The third value is the user's index. Without it an empty payload reads "You joined", yet a
  // call reads as incoming, so the same busy call is "Outgoing call" with index 2 and "Missed
  // video call" with none. Outcomes 0, 1 and 3 share the missed text. Type 15 gets the text for
  // unsupported messages, but a call with outcome 6 stays empty.
  const std::vector<Case> cases = {
      {R"({"subject_index":2,"object_index":5})", 1, 2, "You added Bo Brown"},
      {R"({"subject_index":5,"object_index":2})", 2, 2, "Bo Brown removed you"},
      {R"({})", 3, std::nullopt, "You joined"},
      {R"({"subject_index":5,"title":"Secret"})", 10, 2, "Bo Brown renamed the group"},
      {R"({"subject_index":2})", 11, 2, "The group was made public"},
      {R"({"subject_index":5})", 11, 2, "The group was made public"},
      {R"({"subject_index":5})", 6, 2, "Bo Brown started a meeting"},
      {R"({})", 15, 2, "Unsupported message"},
      {R"({"subject_index":2,"outcome":1,"media_status":1})", 7, 2, "Outgoing call"},
      {R"({"subject_index":2,"outcome":1,"media_status":1})", 7, std::nullopt, "Missed video call"},
      {R"({"subject_index":5,"outcome":3,"media_status":0})", 7, 2, "Missed voice call"},
      {R"({"subject_index":5,"outcome":0,"media_status":2})", 7, 2, "Missed call"},
      {R"({"subject_index":5,"outcome":2,"media_status":2})", 7, 2, "Declined call"},
      {R"({"subject_index":2,"outcome":4,"media_status":2,"duration":3})", 7, 2, "Outgoing call"},
      {R"({"subject_index":5,"outcome":6,"media_status":2})", 7, 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json + " type " + std::to_string(c.type));
    EXPECT_EQ(InterstitialRenderer::renderShort(payload(c.json, c.type).get(), names, c.self).toStdString(),
              c.expected);
  }
}

}  // namespace
