/*
 * Feeds hand-built PBX message bodies to the parser and judges the outcome by captured log lines,
 * the phone model and the heartbeats received. The Parser tests share one message loop and one
 * phone model, so the fixture resets what a test could leave behind. They cover the walk over
 * top-level items, the work done after it, tunneled messages and the separate welcome parser. The
 * EvsipReaders tests need no loop or model: they call the value readers directly on byte arrays
 * and check the output as well as the warning.
 */
#include "phone/common/evsip/evsip_parse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <vector>

#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/evsip_test_body.h"
#include "tests/support/hex_text.h"
#include "tests/support/log_capture.h"

namespace {

std::vector<long long> heartbeats;
// Keeps word1 of the message, which the TIME test expects to be the seconds until the next update.
void heartbeat(qzloop_message *m, void *) { heartbeats.push_back(static_cast<long long>(m->word1)); }

class Parser : public ::testing::Test {
 protected:
  // The loop and its listener are set up once for the suite, so a second registration cannot
  // deliver a heartbeat twice.
  static void SetUpTestSuite() {
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ploop_message_listen_simple(PMSG_EVSIP_HEARTBEAT, heartbeat, nullptr);
    // Fixes the C library's zone; tzset makes it take effect, so local-time results do not depend
    // on the machine running the tests.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static void TearDownTestSuite() { ploop_destroy(); }
  void SetUp() override {
    // The list and the phone model outlive a single test, so values left by an earlier one must go
    // first.
    heartbeats.clear();
    model_get_phone()->id = 0;
  }
  log_capture log;
};

TEST_F(Parser, HeaderOnlyAndActionMessagesChangeNothing) {
  Body().parse();
  Body(EVSIP_MESSAGE_ACTION, 256).u32_item(256, 9).u32_item(2306, 1).parse();
  Body(EVSIP_MESSAGE_REPLY).raw({1, 2, 3}).bytes.resize(11);
  // One byte less than the 12-byte header. The temporary body lives until the call returns, so its
  // pointer stays valid.
  controller_message_parse(Body().bytes.data(), 11);
  EXPECT_TRUE(log.has("PBX message has incomplete header"));
  EXPECT_FALSE(log.has("Parsing message item"));
  EXPECT_FALSE(log.has("ECHO_RESPONSE"));
  EXPECT_TRUE(log.has("Received PBX message (size=12, version=0.15, REPLY, UPDATE)"));
  // 12 bytes of header plus two items of 8 bytes of head and 4 of value make 36. The message is
  // logged, but its items are not walked.
  EXPECT_TRUE(log.has("Received PBX message (size=36, version=0.15, ACTION, UNKNOWN)"));
}

TEST_F(Parser, UnknownKeysAndWrongLengthsAreSkippedByTheirLength) {
  Body().u32_item(256, 7).item(0x1234, {1, 2}).u32_item(2306, 5).parse();
  EXPECT_TRUE(log.has("Unexpected value (Key: 0x1234, Len: 2)"));
  // An item with an unknown key is logged like the others, so three items give three lines.
  EXPECT_EQ(log.count("Parsing message item"), 3);
  EXPECT_TRUE(log.has("MISC_ECHO_SEQ: 5"));
  // PHONE_ID of length 3: the next item starts 3 bytes after the value.
  Body().item(256, {0, 0, 1}).u32_item(2306, 6).parse();
  // 256 is 0x100. The bad value is refused but its stated length still moves the walk on, with no
  // padding to a multiple of 4.
  EXPECT_TRUE(log.has("Key 0x100 had invalid length (3), expecting 4"));
  EXPECT_TRUE(log.has("MISC_ECHO_SEQ: 6"));
}

TEST_F(Parser, ItemsRunningPastTheMessageAreNotReadAndEndTheWalk) {
  // A container, a fixed-size item and forwarded items whose value would
  // run past the body: none of them is read, nothing after them either.
  struct Case {
    uint32_t key;
    const char *warning;
  } cases[] = {{307, "OWNER size is invalid (100, msg_length=28)"},
               {1, "Key 0x1 runs past the end of the message (length=100, msg_length=28)"},
               {4608, "Key 0x1200 runs past the end of the message"},
               {5120, "Key 0x1400 runs past the end of the message"},
               {2306, "Key 0x902 runs past the end of the message"}};
  for (const Case &c : cases) {
    // Empties the capture, because the count below must be 1 for each case on its own.
    log.take();
    // The body is 12 + 8 + 8 = 28 bytes, so a length of 100 reaches far beyond the 8 value bytes
    // present.
    Body().head(c.key, 100).raw({0, 0, 0, 1, 0, 0, 0, 2}).parse();
    EXPECT_TRUE(log.has(c.warning)) << c.key;
    // The refused item still logs its line. A second line would mean the walk had gone on into the
    // 8 bytes, which would read as key 1 with length 2.
    EXPECT_EQ(log.count("Parsing message item"), 1) << c.key;
    EXPECT_FALSE(log.has("TIME:"));
    EXPECT_FALSE(log.has("MISC_ECHO_SEQ"));
  }
  // A length of 0xFFFFFFFF must not wrap the end check.
  log.take();
  // Adding the 8-byte head to 0xFFFFFFF8 gives 0 in 32 bits, so a sum of that width would seem to
  // lie inside the message.
  Body().head(1, 0xFFFFFFF8u).raw(std::vector<uint8_t>(40, 0)).parse();
  EXPECT_TRUE(log.has("Key 0x1 runs past the end of the message"));
  EXPECT_TRUE(heartbeats.empty());
}

TEST_F(Parser, ContainersWhoseItemsOverrunTheirEndAreReported) {
  // The inner item claims 9 bytes after its 8-byte head, so it ends at 17 in a value of 9: 8 too
  // many.
  Body().item(307, {0, 0, 1, 0x33, 0, 0, 0, 9, 1}).parse();
  EXPECT_TRUE(log.has("OWNER had invalid length (9, extra=8)"));
  log.take();
  // An inner item with a head and no value ends exactly at 8, the container's length, so it is
  // accepted.
  Body().item(512, {0, 0, 2, 1, 0, 0, 0, 0}).parse();
  EXPECT_FALSE(log.has("LINE had invalid length"));
}

TEST_F(Parser, ViewInvalidatedIsUnexpectedOnlyWithoutAContactViewInvalidateAndLogsTheWholeMessage) {
  log_capture warnings(DEBUG_LEVEL_WARNING);
  Body().item(2570, {}).item(5217, {}).parse();
  EXPECT_FALSE(log.has("Unexpected IM_VIEW_INVALIDATED"));
  Body b;
  // One 2570 item accounts for one 5217 item. The first message pairs up; here the second 5217 is
  // left over and must be reported once.
  b.item(2570, {}).item(5217, {}).item(5217, std::vector<uint8_t>(200, 0xEE));
  b.parse();
  std::string whole = hex_text(b.bytes);
  int unexpected = 0;
  for (const std::string &l : warnings.take())
    if (l.find("Unexpected IM_VIEW_INVALIDATED, EVSIP msg: ") != std::string::npos) {
      unexpected++;
      // Every byte, the 200-byte value's last ones too, and nothing more.
      EXPECT_NE(l.find("EVSIP msg: " + whole), std::string::npos) << l;
      // The filler is 0xEE so that a dump running on over a repeated last byte would show up as
      // one more "ee".
      EXPECT_EQ(l.find(whole + "ee"), std::string::npos) << l;
    }
  EXPECT_EQ(unexpected, 1);
}

TEST_F(Parser, EchoAnswersOnceWithTheLastSequence) {
  // The item between the two sequences shows that the answer waits for the end of the walk: 4 is
  // replaced by 9 and a single response goes out.
  Body().u32_item(2306, 4).u32_item(256, 1).u32_item(2306, 9).parse();
  EXPECT_EQ(log.count("Sending PBX message (ACTION, ECHO_RESPONSE"), 1);
  EXPECT_TRUE(log.has("ECHO_RESPONSE, version=0.6): (key=0x902, val=9)"));
}

TEST_F(Parser, TimeSetsTheClockAndAnnouncesTheHeartbeat) {
  Body().item(1, std::vector<uint8_t>(39, 0)).parse();
  EXPECT_TRUE(log.has("TIME had unexpected size (39)"));
  // Runs the loop before looking, so that a heartbeat already queued would have reached the
  // listener.
  ploop_next();
  EXPECT_TRUE(heartbeats.empty());

  // 23:30 on 31 December 2026 (UTC): the next midnight is 00:00 on 1 January.
  int64_t pbx = 1798759800;
  // Months count from 0, so 11 is logged as 12. The last argument, 30, comes back as the
  // heartbeat's word.
  Body().item(1, time_value(pbx, 23, 30, 31, 11, 2026, 30)).parse();
  ploop_next();
  ASSERT_EQ(heartbeats, std::vector<long long>{30});
  const model_phone_t *phone = model_get_phone();
  // midnight_today is held less local_offset, so adding it back gives PBX time: 1798759800 - 84600
  // = 1798675200.
  EXPECT_EQ(phone->midnight_today + phone->local_offset, pbx - 23 * 3600 - 30 * 60);
  EXPECT_EQ(phone->midnight_next - phone->midnight_today, 86400);
  EXPECT_TRUE(log.has("TIME: 1798759800 (23:30:00 31/12/2026) - next update in 30 seconds."));
  EXPECT_TRUE(log.has("Sending PBX message (ACTION, TIME_REPLY"));
  EXPECT_TRUE(log.has("LOG_TIME_DELTA :: PHONE="));
  // 00:10: the next midnight is the one ending this day, not ten minutes ago.
  Body().item(1, time_value(pbx + 40 * 60, 0, 10, 1, 0, 2027, 30)).parse();
  EXPECT_EQ(phone->midnight_next - phone->midnight_today, 86400);
  // The new time is pbx + 2400 and ten minutes past midnight, so midnight is pbx + 2400 - 600 =
  // pbx + 1800.
  EXPECT_EQ(phone->midnight_today + phone->local_offset, pbx + 30 * 60);
}

TEST_F(Parser, TunneledMessagesWithoutAVoicemailTunnelAreIgnored) {
  Body(EVSIP_MESSAGE_TUNNELED, 7).u32_item(0xF00, 3).parse();
  // The size is that of the content after the header: one item of 8 + 4 bytes.
  EXPECT_TRUE(log.has("Parsing tunneled message (tunnel_id=7, size=12)"));
  EXPECT_TRUE(log.has("Message for unknown tunnel (id=7, vvm_tunnel=4294967295)"));
  EXPECT_FALSE(log.has("Parsing message item"));
}

TEST_F(Parser, WelcomeStoresTheStatusAndThePhoneId) {
  uint32_t status = 0;
  Body w(EVSIP_MESSAGE_REPLY, EVSIP_REPLY_WELCOME);
  w.u32_item(134, 3).u32_item(256, 42).item(7, {1});
  // status is shared by the four calls below. After this one stores 3, the later messages must
  // leave it alone.
  controller_message_parse_welcome(w.bytes.data(), w.bytes.size(), &status);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(model_get_phone()->id, 42u);
  EXPECT_TRUE(log.has("Unexpected value (Key: 0x7, Len: 1)"));
  Body shortened(EVSIP_MESSAGE_REPLY, EVSIP_REPLY_WELCOME);
  shortened.item(134, {0, 5});
  controller_message_parse_welcome(shortened.bytes.data(), shortened.bytes.size(), &status);
  EXPECT_EQ(status, 3u);
  EXPECT_TRUE(log.has("Key 0x86 had invalid length (2), expecting 4"));
  Body action(EVSIP_MESSAGE_ACTION, 256);
  action.u32_item(134, 4);
  // A well-formed status of 4 is still refused, because the message is an ACTION and not a REPLY.
  controller_message_parse_welcome(action.bytes.data(), action.bytes.size(), &status);
  EXPECT_EQ(status, 3u);
  EXPECT_TRUE(log.has("Received unexpected PBX message (ACTION, UNKNOWN)"));
  Body overrun(EVSIP_MESSAGE_REPLY, EVSIP_REPLY_WELCOME);
  // The head promises 4 bytes but 2 follow, so the status must not be read.
  overrun.head(134, 4).raw({0, 0});
  controller_message_parse_welcome(overrun.bytes.data(), overrun.bytes.size(), &status);
  EXPECT_EQ(status, 3u);
}

// String readers: UTF-8 from version 0.7 on, UTF-32 before.
TEST(EvsipReaders, Utf8StringsDecodeWithBoldRuns) {
  log_capture log(DEBUG_LEVEL_WARNING);
  qz_wchar out[8];
  const uint8_t bold[] = {0x61, 0x08, 0x62, 0x08, 0x63, 0x00};
  // The 0x08 bytes switch bold on before 'b' and off after it; five characters become three and
  // 'b' gains bit 31.
  ASSERT_TRUE(parse_string(0x106, out, 8, bold, sizeof bold, true));
  EXPECT_EQ(out[0], 0x61u);
  EXPECT_EQ(out[1], 0x80000062u);
  EXPECT_EQ(out[2], 0x63u);
  EXPECT_EQ(out[3], 0u);
  // The same 6 bytes are no whole number of 4-byte characters, so UTF-32 refuses them and the
  // earlier text is cleared.
  EXPECT_FALSE(parse_string(0x106, out, 8, bold, sizeof bold, false));
  EXPECT_TRUE(log.has("Key 0x106 had invalid length"));
  EXPECT_EQ(out[0], 0u);

  // The examples of RFC 3629.
  struct Case {
    std::vector<uint8_t> bytes;
    std::u32string text;
  } cases[] = {{{0x41, 0xE2, 0x89, 0xA2, 0xCE, 0x91, 0x2E, 0}, U"A\u2262\u0391."},
               {{0xED, 0x95, 0x9C, 0xEA, 0xB5, 0xAD, 0xEC, 0x96, 0xB4, 0}, U"\uD55C\uAD6D\uC5B4"},
               {{0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC, 0xE8, 0xAA, 0x9E, 0}, U"\u65E5\u672C\u8A9E"},
               {{0xEF, 0xBB, 0xBF, 0xF0, 0xA3, 0x8E, 0xB4, 0}, U"\uFEFF\U000233B4"}};
  for (const Case &c : cases) {
    ASSERT_TRUE(parse_string(0x106, out, 8, c.bytes.data(), uint32_t(c.bytes.size()), true));
    EXPECT_EQ(std::u32string(reinterpret_cast<char32_t *>(out)), c.text);
  }
  // Overlong and surrogate forms, text past the terminator, no terminator.
  for (std::vector<uint8_t> bad : std::vector<std::vector<uint8_t>>{
           {0xC0, 0xAF, 0}, {0xE0, 0x80, 0xAF, 0}, {0xED, 0xA0, 0x80, 0}, {0x61, 0, 0x62, 0}, {0x61}, {}}) {
    log.take();
    // A non-zero mark, so that the check for 0 below proves the refused call cleared the buffer.
    out[0] = 'z';
    EXPECT_FALSE(parse_string(0x107, out, 8, bad.data(), uint32_t(bad.size()), true));
    EXPECT_TRUE(log.has("Key 0x107 is not a valid UTF8 string"));
    EXPECT_EQ(out[0], 0u);
  }
  const uint8_t eight[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0};
  // Eight characters leave no room for the terminator in a buffer of 8; seven would fit.
  EXPECT_FALSE(parse_string(0x108, out, 8, eight, sizeof eight, true));
  EXPECT_TRUE(log.has("Key 0x108 exceeds valid length (length=9, max=8, res=8)"));
}

TEST(EvsipReaders, Utf32StringsFillAtMostTheirCapacity) {
  log_capture log(DEBUG_LEVEL_WARNING);
  qz_wchar out[3];
  // UTF-32 text carries bold in bit 31 of the character itself, not as 0x08 toggles. Three units,
  // terminator included, just fill the buffer.
  std::vector<uint8_t> v = {0, 0, 0, 'a', 0x80, 0, 0, 'b', 0, 0, 0, 0};
  ASSERT_TRUE(parse_string(0x106, out, 3, v.data(), 12, false));
  EXPECT_EQ(out[1], 0x80000062u);
  std::vector<uint8_t> longer = {0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0};
  EXPECT_FALSE(parse_string(0x106, out, 3, longer.data(), 16, false));
  EXPECT_TRUE(log.has("Key 0x106 exceeds valid length (length=16, max=3)"));
  EXPECT_FALSE(parse_string(0x106, out, 3, v.data(), 0, false));
  EXPECT_TRUE(log.has("Key 0x106 had zero length"));
  // The last unit is zero as required, but the first one is too, so the text would end early.
  std::vector<uint8_t> early = {0, 0, 0, 0, 0, 0, 0, 'b', 0, 0, 0, 0};
  EXPECT_FALSE(parse_string(0x106, out, 3, early.data(), 12, false));
  EXPECT_TRUE(log.has("Key 0x106 is not a valid UTF32 string"));
}

TEST(EvsipReaders, UrlsAndFixedSizeValues) {
  log_capture log(DEBUG_LEVEL_WARNING);
  char url[8];
  const uint8_t ok[] = {'h', 't', 't', 'p', 0};
  EXPECT_TRUE(parse_url(0x120, url, sizeof url, ok, sizeof ok));
  EXPECT_STREQ(url, "http");
  EXPECT_FALSE(parse_url(0x120, url, 4, ok, sizeof ok));
  EXPECT_TRUE(log.has("Key 0x120 exceeds valid length (length=5, max=4)"));
  // Leaving out the fifth byte cuts off the terminator.
  EXPECT_FALSE(parse_url(0x120, url, sizeof url, ok, 4));
  EXPECT_TRUE(log.has("Key 0x120 is not a valid string"));
  EXPECT_FALSE(parse_url(0x120, url, sizeof url, ok, 0));
  EXPECT_TRUE(log.has("Key 0x120 had zero length"));
  const uint8_t eight[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  int64_t i64 = 0;
  EXPECT_TRUE(parse_int64(0x13D, eight, 8, &i64));
  EXPECT_EQ(i64, -2);
  EXPECT_FALSE(parse_int64(0x13D, eight, 4, &i64));
  EXPECT_TRUE(log.has("Key 0x13D had invalid length (4), expecting 8"));
  bool flag = false;
  // The first four bytes are 0xFFFFFFFF: true is not limited to the value 1.
  EXPECT_TRUE(parse_qz_bool(0x101, eight, 4, &flag));
  EXPECT_TRUE(flag);
}

}  // namespace
