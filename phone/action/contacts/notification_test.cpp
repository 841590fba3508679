/*
 * Notifications are built here item by item, pushed through the state update that takes the
 * service's messages, and read back as JSON by running the notifications action. The store and its
 * change sequence live on from one test to the next, so a test notes the sequence before it
 * delivers and counts from there instead of from fixed numbers. Covered are the object rendered
 * for each kind, the limit on how many are kept, the badge counts and the dropping of malformed
 * input.
 */
#include "phone/action/notification.h"

#include <gtest/gtest.h>

#include <string>

#include "phone/action/action_state.h"
#include "tests/support/action_test_support.h"
#include "tests/support/evsip_test_body.h"
#include "tests/support/log_capture.h"

namespace {

void deliver(const Body &value) {
  state_update_push_notification(5632, value.bytes.data(), static_cast<uint32_t>(value.bytes.size()));
}

// Starts a notification with its type item; the caller appends the rest, so the type comes first
// on the wire.
Body typed(uint32_t type) {
  Body b = Body::items();
  b.u32_item(5633, type);
  return b;
}

// The reply's "results" after the records older than `from`, rendered.
std::string newest(int count, uint64_t after) {
  test_action t(R"({"action":"notifications","count":)" + std::to_string(count) + R"(,"change_seq":)" +
                std::to_string(after) + "}");
  std::string reply = t.run();
  size_t at = reply.find("\"results\":");
  // "results": is ten characters long, and the last character cut is the reply's closing brace, so
  // results must be the reply's last member. Without it the whole reply is returned, which puts
  // the error into the failure message.
  return at == std::string::npos ? reply : reply.substr(at + 10, reply.size() - at - 11);
}

// Reduces the records to their sequences, so records 7 and 8 give "7,8". The key with its quotes
// and colon is 13 characters, and the number ends at the next comma or brace.
std::string sequences(const std::string &results) {
  std::string out;
  for (size_t at = results.find("\"change_seq\":"); at != std::string::npos;
       at = results.find("\"change_seq\":", at + 1)) {
    size_t end = results.find_first_of(",}", at);
    out += (out.empty() ? "" : ",") + results.substr(at + 13, end - at - 13);
  }
  return out;
}

// The type, 5172, goes in before the payload, 5178, because the payload is read according to it;
// the case "payload before type" reverses them.
Body im_message(uint32_t type, const Body &payload) {
  Body m = Body::items();
  m.u32_item(5169, 12).u32_item(5170, 1).u64_item(5171, 1700000000).u32_item(5172, type).container(5178, payload);
  return m;
}

struct render_case {
  const char *name;
  Body value;
  // Null means that the case is checked after the loop, an empty string that the record has
  // nothing beyond its type and sequence, and other text that it must occur in the record.
  const char *want;  // the record after its "type" and "change_seq"
};

TEST(Notifications, EachKindRendersItsObject) {
  Body generic = typed(1);
  // 0xC3 opens a two-byte UTF-8 character, but 0x28 cannot continue it. The expected text has EF
  // BF BD, the replacement character, in its place, keeps the parenthesis and ends at the zero.
  generic.container(5664, Body::items().text(5665, "Hi").item(5666, {'a', 0xC3, 0x28, 0}));
  Body call = typed(30);
  Body participant = Body::items();
  // No uid item is given, and the reply is expected to show one made of zeros.
  participant.u32_item(1025, 7).text(1028, "Bea").text(1029, "mobile").text(1030, "2002");
  call.container(768, Body::items().u64_item(777, 1700000000).container(1024, participant));
  Body conference = typed(90);
  conference.container(704, Body::items()
                                .u32_item(705, 3)
                                .text(706, "Weekly")
                                .u32_item(707, 100)
                                .u32_item(708, 200)
                                .u32_item(709, 1)
                                .u64_item(720, 9));
  Body conversation = Body::items();
  // The colour is sent as 0x336699 and rendered in decimal, 3368601. The id, a 64-bit number, is
  // rendered as a string.
  conversation.u64_item(5121, 9)
      .u32_item(5122, 1)
      .text(5123, "Team")
      .u32_item(5126, 2)
      .u32_item(5129, 4)
      .u32_item(2856, 0x336699)
      .text(2855, "TM");
  Body member = Body::items();
  // A uid is 15 bytes, which makes the 30 hex digits of the rendered form, 8 before the dash and
  // 22 after it.
  member.u32_item(5153, 1).text(5155, "Bob").u32_item(5158, 4).item(5159, std::vector<uint8_t>(15, 1));
  Body im = typed(60);
  im.container(5120, conversation).container(5200, Body::items().container(5152, member));
  im.container(5168, im_message(0, Body::items().text(5180, "hello")));
  Body answered = typed(61);
  Body call_payload = Body::items();
  call_payload.u32_item(5181, 1).u32_item(2858, 4).u32_item(2832, 65).u32_item(2834, 50);
  call_payload.container(5183, Body::items().text(2842, "2002").text(2857, "20 02"));
  answered.container(5120, conversation).container(5168, im_message(7, call_payload));
  Body missed = typed(61);
  Body unanswered = Body::items();
  // A duration of 65 is sent here as well, but with outcome 1 the record is expected to go from
  // media_status straight to start_time, with no duration between them.
  unanswered.u32_item(5181, 1).u32_item(2858, 1).u32_item(2832, 65);
  missed.container(5120, conversation).container(5168, im_message(7, unanswered));
  // A payload before its type reads as a text's.
  Body early = typed(60);
  Body early_message = Body::items();
  early_message.u32_item(5169, 1).container(5178, Body::items().text(5180, "first")).u32_item(5172, 0);
  early.container(5120, conversation).container(5168, early_message);
  Body attachment = typed(60);
  Body file = Body::items();
  file.u64_item(5234, 4096).text(5239, "photo.png").text(5240, "image/png");
  attachment.container(5120, conversation).container(5168, im_message(14, Body::items().container(5232, file)));
  // Shared by the cases whose names begin with "im" and by the attachment case; the loop picks
  // them by name, so renaming a case can drop this check.
  const std::string conv =
      R"({"conversation_id":"9","type":1,"title":"Team","avatar":{"type":0,"colour":3368601,"initials":"TM"},)"
      R"("unread_messages":2,"flags":4})";
  const render_case cases[] = {
      {"generic, its body repaired", generic, "\"generic\":{\"title\":\"Hi\",\"body\":\"a\xEF\xBF\xBD(\"}}"},
      {"call without a uid", call,
       R"("call":{"start_time":1700000000,"participant":{"call_id":7,"name":"Bea","label":"mobile","number":"2002",)"
       R"("user_uid":"00000000-0000000000000000000000"}}})"},
      {"conference", conference,
       R"("conference":{"id":3,"label":"Weekly","start_time":100,"end_time":200,"state":1,"conversation_id":"9"}})"},
      {"im text with members", im, nullptr},
      {"im call answered", answered,
       R"("payload":{"subject_index":1,"outcome":4,"redirect_reason":0,"media_status":0,"duration":65,)"},
      {"im call missed", missed,
       R"("payload":{"subject_index":1,"outcome":1,"redirect_reason":0,"media_status":0,"start_time":0}}}})"},
      {"payload before type", early, R"("payload":{"string":"first"}}}})"},
      {"attachment", attachment, R"("metadata":{)"},
      {"unknown type 7", typed(7), ""},
  };
  for (const render_case &k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t before = notification_change_sequence();
    deliver(k.value);
    // One delivery takes exactly one sequence number, so asking for what came after before returns
    // this case's record alone.
    ASSERT_EQ(notification_change_sequence(), before + 1);
    std::string got = newest(1, before);
    if (k.want && !*k.want) {
      // Type 7 is still stored and takes a sequence number, but it is rendered as type 0 without
      // an object.
      EXPECT_EQ(got, R"([{"type":0,"change_seq":)" + std::to_string(before + 1) + "}]");
    } else if (k.want) {
      EXPECT_NE(got.find(k.want), std::string::npos) << got;
    }
    if (std::string(k.name).rfind("im", 0) == 0 || std::string(k.name) == "attachment") {
      EXPECT_NE(got.find("\"conversation\":" + conv), std::string::npos) << got;
    }
  }
  // The nine cases are far below the limit of fifty, so the earlier records are still there to be
  // searched together.
  std::string with_members = newest(50, 0);
  EXPECT_NE(with_members.find(R"("member_list":[{"index":1,"flags":4,"user_uid":")"), std::string::npos)
      << with_members;
  EXPECT_NE(with_members.find(R"("name":"Bob","avatar":{"type":0,"colour":0,"initials":"","target_id":")"),
            std::string::npos)
      << with_members;
  EXPECT_NE(with_members.find(
                R"("message":{"index":12,"type":0,"timestamp":1700000000,"origin":1,"payload":{"string":"hello"}})"),
            std::string::npos)
      << with_members;
  EXPECT_NE(with_members.find(R"("mimetype":"image/png")"), std::string::npos) << with_members;
  EXPECT_NE(with_members.find(R"("filename":"photo.png")"), std::string::npos) << with_members;
}

// The first of the 51, start + 1, is pushed out, which leaves start + 2 to start + 51. When more
// records are new than asked for, the latest win: of five after seen, a count of 3 gives seen + 3
// to seen + 5, the newest last.
TEST(Notifications, FiftyAreKeptAndReadNewestLast) {
  uint64_t start = notification_change_sequence();
  for (int i = 0; i < 51; i++) deliver(typed(2));
  // The oldest went: asked from 0, the 50 kept.
  std::string all = newest(50, 0);
  std::string want;
  for (uint64_t s = start + 2; s <= start + 51; s++) want += (want.empty() ? "" : ",") + std::to_string(s);
  EXPECT_EQ(sequences(all), want);
  uint64_t seen = notification_change_sequence();
  for (int i = 0; i < 5; i++) deliver(typed(2));
  EXPECT_EQ(sequences(newest(3, seen)),
            std::to_string(seen + 3) + "," + std::to_string(seen + 4) + "," + std::to_string(seen + 5));
  // Nothing is newer than the latest sequence, so the array is empty and no error is raised.
  EXPECT_EQ(newest(3, seen + 5), "[]");
  for (const char *bad : {R"({"action":"notifications","count":0})", R"({"action":"notifications","count":51})"}) {
    test_action t(bad);
    EXPECT_EQ(
        t.run(),
        R"({"error_code":8,"error_message":"Invalid argument for action notifications: count must be between 1 and 50."})")
        << bad;
  }
}

// The three items set missed_calls, message_count and unread_im. A notification without them
// leaves the counts alone, but one that carries a single badge replaces the whole set: after 259
// alone with 2, the other two read 0.
TEST(Notifications, BadgesFollowTheLatestThatCarriesThem) {
  Body all = typed(1);
  all.u32_item(259, 4).u32_item(260, 5).u32_item(297, 6);
  deliver(all);
  test_action first(R"({"action":"notifications","count":1})");
  EXPECT_NE(first.run().find(R"("missed_calls":4,"message_count":5,"unread_im":6,)"), std::string::npos);
  deliver(typed(1));  // no badges: the counts stay
  Body missed = typed(2);
  missed.u32_item(259, 2);
  deliver(missed);
  test_action second(R"({"action":"notifications","count":1})");
  EXPECT_NE(second.run().find(R"("missed_calls":2,"message_count":0,"unread_im":0,)"), std::string::npos);
}

TEST(Notifications, AShortOrMalformedItemIsDropped) {
  // The first four values are shorter than their fields: 2 bytes for a 4-byte type, 4 for an
  // 8-byte id, 2 for a 15-byte uid and 1 for a 4-byte colour. The last one announces 40 bytes and
  // supplies 4.
  struct {
    const char *name;
    Body value;
  } cases[] = {
      {"short type", Body::items().item(5633, {0, 1})},
      {"short conversation id", typed(60).container(5120, Body::items().item(5121, {0, 0, 0, 9}))},
      {"short member uid", typed(60).container(5200, Body::items().container(5152, Body::items().item(5159, {1, 2})))},
      {"short avatar colour", typed(60).container(5120, Body::items().item(2856, {1}))},
      {"items overrun", Body::items().head(5633, 40).u32(1)},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    // Made anew before each delivery, so the message found below belongs to this case and not to
    // an earlier one.
    log_capture log;
    uint64_t before = notification_change_sequence();
    deliver(k.value);
    // A dropped notification uses up no sequence number, so readers see no gap.
    EXPECT_EQ(notification_change_sequence(), before);
    EXPECT_TRUE(log.has("Failed to parse EVSIP notification: "));
  }
}

}  // namespace
