// The conversation detail and member records against replies in the form
// the core's writers give them, changed one key at a time.
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"
#include "phone/hollin/desktop/app/replies/IMMessages.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_mutation.h"

namespace {

// A two-party conversation's detail, keys in the order the core writes them.
const char *const duologue = R"({"conversation_id": "880000000001", "type": 0, "title": "Bo Li",
  "description": "", "avatar": {"type": 0, "colour": 7, "initials": "BL", "target_id": "UID-u2"},
  "last_activity": 1760000000, "flags": 0, "change_seq": 12, "permitted_actions": 3,
  "aggregate_delivered_index": 40, "aggregate_read_index": 39, "member_flags": 8, "self_index": 0,
  "self": {"index": 0, "user_uid": "u1", "name": "Me", "first_name": "", "last_name": "Me",
    "avatar": {"type": 0, "colour": 1}, "flags": 8, "read_index": 39, "change_seq": 2},
  "other": {"index": 1, "user_uid": "u2", "name": "Bo *Li*", "first_name": "Bo", "last_name": "Li",
    "avatar": {"type": 0, "colour": 7}, "flags": 0, "read_index": 38, "im_presence": 2, "change_seq": 3,
    "numbers": [{"type": 3, "number": "07700 900004", "contact_type": 20, "evsip_type": 2841, "label": "",
      "display_number": "07700 900004", "convid": "880000000001", "member_index": 1}],
    "display_address": "bo@example.org"},
  "member_count": 2, "unread_messages": 1, "typing": [],
  "messages": {"start": 0, "count": 41, "dirty_sequence": 5, "fetching_newer": false, "fetching_older": false}})";

// Flattens a detail into one line, so a single string comparison catches a change in any part it
// prints. shown() puts text in quotes and writes an empty optional as none. The conversation's
// avatar is used without a null check, which holds because decoding puts a blank one in place of a
// missing one.
std::string detailView(const IMDetail &d) {
  std::string s = d.id + " " + d.title + " mf " + shown(d.memberFlags) + " self ";
  s += d.selfSection ? shown(d.selfSection->userUid) + "/" + std::to_string(d.selfSection->readIndex) : "none";
  s += " other ";
  // The other member's avatar may be null, so only its presence is printed, as av or noav.
  s += d.other ? d.other->name.full + "/" + shown(d.other->userUid) + "/" + std::to_string(d.other->numbers.size()) +
                     "/" + (d.other->avatar ? "av" : "noav")
               : "none";
  s += " conf " + (d.conference ? std::to_string(d.conference->id) + ":" + d.conference->dn : std::string("none"));
  // The end lies outside the range, so 0-41 stands for messages 0 to 40.
  s += " msgs " + (d.messageRange ? std::to_string(d.messageRange->start) + "-" + std::to_string(d.messageRange->end)
                                  : std::string("none"));
  s += d.messagesDirty ? " dirty" : "";
  s += " typing";
  for (int64_t t : d.typing) s += " " + std::to_string(t);
  s += " av " + std::to_string(d.avatar->colour()) + "/" + d.avatar->initials();
  return s;
}

// Reads the full detail once, then again for each row of changes. The rows pin down which keys are
// required, which may be missing or of the wrong type, and which broken parts refuse the whole
// record.
TEST(ConversationReplies, DetailAndItsChanges) {
  // The title is translated while decoding, so the table must be in place first. The row whose
  // title is the section sign and "VVM" comes out as "Voicemail"; with an extra "x" the title
  // stays as it is, since the whole text has to match.
  QHash<QString, QString> user{{"call_caller_voicemail", "Voicemail"}};
  l10n::useTables(StringTables{user, std::nullopt, {}});
  InPlaceReply reply = parsedReply(duologue);
  std::string why;
  std::optional<IMDetail> d = IMDetail::decode(reply, &why);
  ASSERT_TRUE(d) << why;
  // The range comes from start 0 plus count 41. The other member's name keeps its asterisks, /1 is
  // the count of numbers read, and 7/BL is the colour and initials of the conversation's own
  // avatar.
  EXPECT_EQ(detailView(*d), "880000000001 Bo Li mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 "
                            "typing av 7/BL");
  // These fields are not printed by detailView(), so they are compared one by one here. The rows
  // below would notice them only through a refused record.
  EXPECT_EQ(d->type, 0u);
  EXPECT_EQ(d->permittedActions, 3u);
  EXPECT_EQ(d->changeSeq, 12);
  EXPECT_EQ(d->aggregateDeliveredIndex, 40);
  EXPECT_EQ(d->aggregateReadIndex, 39);
  EXPECT_EQ(d->memberCount, 2);
  EXPECT_EQ(d->lastActivity, 1760000000);
  EXPECT_EQ(d->other->imPresence, std::optional<uint32_t>(2));
  EXPECT_EQ(d->other->displayAddress, std::optional<std::string>("bo@example.org"));
  // The view shows just how many numbers were read, so the content of one is checked here.
  EXPECT_EQ(d->other->numbers[0].displayNumber, "07700 900004");

  // Ends before the message range, so rows that change only the range, typing or avatar can add
  // their own tail. Rows that change an earlier part spell out the whole line.
  const std::string base = "880000000001 Bo Li mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf none ";
  // v() wraps a new value for a key, while none takes the key out, so a null value and a missing
  // key can be tested apart.
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  auto none = std::optional<ReplyValue>();
  // Each row gives the path to a key, its new value and the expected line, or "refused" when no
  // record may come back. The value 4294967296, one above the uint32_t limit, shows the two kinds
  // of reading: it refuses the record in the required "flags" but only empties the optional
  // "member_flags". Likewise "messages" may be null or missing, yet an object without "start" is
  // refused.
  std::vector<ReplyMutation> rows = {
      {{"messages"}, v(nullptr), base + "msgs none typing av 7/BL"},
      {{"messages"}, none, base + "msgs none typing av 7/BL"},
      {{"messages"}, v(jsonText(R"({"start": 5, "count": 20})")), base + "msgs 5-25 typing av 7/BL"},
      {{"messages"}, v(jsonText(R"({"start": 5, "count": 20, "dirty": true})")), base + "msgs 5-25 dirty typing av 7/BL"},
      {{"messages"}, v(jsonText(R"({"start": 5, "count": 20, "dirty": "yes"})")), base + "msgs 5-25 typing av 7/BL"},
      {{"messages"}, v(jsonText(R"({"start": 0, "count": 0})")), base + "msgs 0-0 typing av 7/BL"},
      {{"messages"}, v(jsonText(R"({"start": 18446744073709551615, "count": 1})")), "refused"},
      {{"messages", "start"}, none, "refused"},
      {{"messages", "count"}, v(-1), "refused"},
      {{"typing"}, v(jsonText("[3, 7]")), base + "msgs 0-41 typing 3 7 av 7/BL"},
      {{"typing"}, v(jsonText(R"([3, "7"])")), "refused"},
      {{"typing"}, none, "refused"},
      {{"title"}, v("\xc2\xa7VVM"), "880000000001 Voicemail mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"title"}, v("\xc2\xa7VVMx"), "880000000001 \xc2\xa7VVMx mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"avatar"}, none, base + "msgs 0-41 typing av 0/"},
      // A public group seen from outside: the core writes no own member.
      {{"self"}, none, "880000000001 Bo Li mf 8 self none other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"member_flags"}, none, "880000000001 Bo Li mf none self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"self", "user_uid"}, none, "880000000001 Bo Li mf 8 self none/39 other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"self"}, v(4), "refused"},
      {{"self", "read_index"}, v("39"), "refused"},
      {{"member_flags"}, v(4294967296LL), "880000000001 Bo Li mf none self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"other"}, none, "880000000001 Bo Li mf 8 self \"u1\"/39 other none conf none msgs 0-41 typing av 7/BL"},
      {{"other"}, v(jsonText("[]")), "880000000001 Bo Li mf 8 self \"u1\"/39 other none conf none msgs 0-41 typing av 7/BL"},
      {{"other", "user_uid"}, none, "880000000001 Bo Li mf 8 self \"u1\"/39 other Bo *Li*/none/1/av conf none msgs 0-41 typing av 7/BL"},
      {{"other", "avatar"}, none, "880000000001 Bo Li mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/1/noav conf none msgs 0-41 typing av 7/BL"},
      {{"other", "numbers"}, v(nullptr), "880000000001 Bo Li mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/0/av conf none msgs 0-41 typing av 7/BL"},
      {{"other", "first_name"}, none, "refused"},
      {{"other", "index"}, v(-1), "refused"},
      {{"conference"}, v(jsonText(R"({"id": 4, "dn": "7001", "state": 3, "start_time": 1, "end_time": 2})")),
       "880000000001 Bo Li mf 8 self \"u1\"/39 other Bo *Li*/\"u2\"/1/av conf 4:7001 msgs 0-41 typing av 7/BL"},
      {{"conference"}, v(jsonText(R"({"id": 4})")), "refused"},
      {{"conference"}, v(4), base + "msgs 0-41 typing av 7/BL"},
      {{"conversation_id"}, v(880000000001LL), "refused"},
      {{"type"}, v(-1), "refused"},
      {{"change_seq"}, v(2.5), "refused"},
      {{"description"}, none, "refused"},
      {{"flags"}, v(4294967296LL), "refused"},
  };
  checkMutations(reply, rows, IMDetail::decode, detailView);
}

// Prints each row followed by a space, which the expected strings must repeat. A list without rows
// prints as "empty", which keeps an empty record apart from a refused one.
std::string membersView(const IMMembers &m) {
  std::string s;
  for (const auto &r : m.results)
    s += std::to_string(r.index) + ":" + r.name + "/" + r.userUid + "/" + shown(r.email) + "/" + std::to_string(r.flags) +
         "/" + std::to_string(r.changeSeq) + "/" + shown(r.imPresence) + "/n" + std::to_string(r.numbers.size()) + "/av" +
         std::to_string(r.avatar->colour()) + " ";
  return s.empty() ? "empty" : s;
}

// Separates two kinds of damage: a list of the wrong shape comes back empty as a whole, while a
// row with one bad required field is lost alone and its neighbour stays.
TEST(ConversationReplies, MemberRowsAndTheirChanges) {
  InPlaceReply reply = parsedReply(R"({"results": [
    {"index": 0, "user_uid": "u1", "name": "Me", "first_name": "", "last_name": "Me", "avatar": {"type": 0, "colour": 1},
     "flags": 8, "read_index": 39, "change_seq": 2},
    {"index": 1, "user_uid": "u2", "name": "Bo *Li*", "first_name": "Bo", "last_name": "Li",
     "avatar": {"type": 0, "colour": 7}, "flags": 0, "read_index": 38, "im_presence": 2, "change_seq": 3,
     "email": "bo@example.org", "display_address": "bo@example.org"}]})");
  // Read as index 1, name, user id, email, flags 0, change_seq 3, presence 2, no numbers and
  // avatar colour 7. The email is in quotes because it is optional and goes through shown(); the
  // user id is a plain string.
  const std::string second = "1:Bo *Li*/u2/\"bo@example.org\"/0/3/2/n0/av7 ";
  // This member has neither email nor presence, so both print as none.
  const std::string first = "0:Me/u1/none/8/2/none/n0/av1 ";
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  auto none = std::optional<ReplyValue>();
  // The first four rows touch values a member can do without: a missing user id prints as nothing
  // between the slashes, a missing avatar has colour 0, and presence given as text reads as none.
  // Replacing row 1 with the number 5 empties the list although row 0 is intact. The last three
  // break a required field of row 0, so only the second member is left.
  std::vector<ReplyMutation> rows = {
      {{"results", "0", "user_uid"}, none, "0:Me//none/8/2/none/n0/av1 " + second},
      {{"results", "0", "avatar"}, none, "0:Me/u1/none/8/2/none/n0/av0 " + second},
      {{"results", "0", "numbers"}, v(jsonText("{}")), first + second},
      {{"results", "0", "im_presence"}, v("2"), first + second},
      {{"results", "1"}, v(5), "empty"},
      {{"results"}, v("x"), "empty"},
      {{"results"}, none, "empty"},
      {{"results", "0", "name"}, none, second},
      {{"results", "0", "flags"}, v(-8), second},
      {{"results", "0", "change_seq"}, v(2.5), second},
  };
  // Must exist before the rows are run, as it counts what they log. The three lines expected below
  // belong to the last three rows; those that empty the list or lose an optional value add none.
  UiLogCapture log;
  checkMutations(reply, rows, IMMembers::decode, membersView);
  // Each row dropped costs one line.
  EXPECT_EQ(log.after_sending().size(), 3u) << log.text();
}

}  // namespace

namespace {

// The replies the core wrote for a group conversation (kept by its
// whole-core test), read as the user interface reads them.
InPlaceReply golden(const std::string &name) { return goldenReply("im/" + name); }

// Checks the readers against replies written by the core itself, so a key the core names or types
// differently from the handwritten replies above shows up here.
TEST(ConversationReplies, TheCoresGoldenRepliesReadWhole) {
  UiLogCapture log;
  std::string why;
  // The reply is a temporary that lives until the end of this statement. That is long enough,
  // because the record keeps its own strings and numbers.
  std::optional<IMDetail> detail = IMDetail::decode(golden("im_detail.json"), &why);
  ASSERT_TRUE(detail) << why;
  EXPECT_EQ(detail->id, "9");
  EXPECT_EQ(detail->title, "Team");
  EXPECT_EQ(detail->memberCount, 2);
  // These two must stop the test on failure, since the range is dereferenced right after.
  ASSERT_TRUE(detail->selfSection);
  ASSERT_TRUE(detail->messageRange);
  EXPECT_EQ(detail->messageRange->start, 0);
  std::optional<IMMembers> members = IMMembers::decode(golden("im_members.json"), &why);
  ASSERT_TRUE(members) << why;
  // Stops the test on a wrong count, because the next line reads the second row.
  ASSERT_EQ(members->results.size(), 2u);
  EXPECT_EQ(members->results[1].name, "Bob");
  // Kept in a named variable because the views taken from it below are used throughout the loop.
  InPlaceReply page = golden("im_messages.json");
  JsonArrayView results = page.object().find("results").array();
  ASSERT_TRUE(results);
  std::vector<std::string> texts;
  for (JsonView v : results) {
    ASSERT_TRUE(v.object());
    // Messages are decoded one at a time, so a failure stops at the message concerned and prints
    // its own reason.
    std::optional<IMMessages::IMMessage> m = IMMessages::IMMessage::decode(v.object(), &why);
    ASSERT_TRUE(m) << why;
    texts.push_back(std::to_string(m->index) + ":" + std::to_string(m->type) + ":" + m->stringPayload.value_or(""));
  }
  // Each entry is index:type:text. The messages of type 8 and 14 have nothing after the last colon
  // because an absent or empty string payload prints as empty.
  EXPECT_EQ(texts, (std::vector<std::string>{"0:8:", "1:0:hello", "2:0:@Bob yes", "3:14:"}));
  // Other log lines are tolerated; only one that reports a dropped element fails the test. This
  // matters for the member list, whose decode() succeeds even when rows are lost.
  for (const std::string &line : log.after_sending()) EXPECT_EQ(line.find("Dropped element"), std::string::npos) << line;
}

}  // namespace
