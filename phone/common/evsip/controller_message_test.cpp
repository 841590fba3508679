/*
 * Tests the message builder by comparing the bytes in msg.body and the text in msg.log_text with
 * expected values, along with the name lookups used for logging. The PBX version in the shared
 * phone model decides the header version and the string encoding, so tests set it before
 * controller_message_init and put it back to 0.0 afterwards. Refused calls are checked through
 * their captured warnings and through an unchanged message length.
 */
#include "phone/common/evsip/controller_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/evsip_enums.h"
#include "phone/common/model/model.h"
#include "tests/support/log_capture.h"

namespace {

// The cast needs qz_wchar to have the same width as char32_t.
const qz_wchar *W(const char32_t *text) { return reinterpret_cast<const qz_wchar *>(text); }

// item_at is the offset of an item's head in the body, so 12 is the first item after the header.
// The length field is trusted as it stands, so a container must be completed before its value is
// read.
std::vector<uint8_t> value_of(const controller_message_t &msg, size_t item_at) {
  const uint8_t *p = msg.body + item_at;
  uint32_t length = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  return std::vector<uint8_t>(p + 8, p + 8 + length);
}

void set_pbx_version(uint16_t major, uint16_t minor) {
  model_get_phone()->evsip_version[0] = major;
  model_get_phone()->evsip_version[1] = minor;
}

// Runs its tests as if against a PBX of 0.15, which makes controller_message_add_string choose
// UTF-8. msg is not initialised by the fixture; each test calls controller_message_init itself.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override { set_pbx_version(0, 15); }
  void TearDown() override { set_pbx_version(0, 0); }
  controller_message_t msg;
};

TEST(EvsipEnums, NamesAndTheirEdges) {
  EXPECT_EQ(evsip_actions.count, 118u);
  EXPECT_STREQ(controller_message_action_to_string(1155), "UNKNOWN");
  EXPECT_STREQ(controller_message_action_to_string(1156), "UNKNOWN");
  EXPECT_STREQ(controller_message_action_to_string(2059), "CLEAR_MISSED_CALL_COUNT");
  EXPECT_STREQ(controller_message_action_to_string(0), "NULL");
  EXPECT_STREQ(controller_message_action_to_string(790), "DIAL_BY_UID");
  EXPECT_STREQ(controller_evsip_auth_status_to_str(22), "MAX");
  // Value 22 is the last one with a name, and the fallback of this lookup is in lower case, unlike
  // the others here.
  EXPECT_STREQ(controller_evsip_auth_status_to_str(23), "unknown");
  EXPECT_STREQ(controller_evsip_auth_status_to_str(21), "BAD_TOKEN");
  EXPECT_STREQ(evsip_connection_state_to_string(2), "WAITING_FOR_REPLY");
  EXPECT_STREQ(evsip_connection_state_to_string(5), "UNKNOWN");
  EXPECT_STREQ(controller_message_type_to_string(2), "TUNNELED");
  EXPECT_STREQ(controller_message_type_to_string(3), "UNKNOWN");
  char text[32];
  controller_message_id_to_string(EVSIP_MESSAGE_REPLY, 2, text, sizeof text);
  EXPECT_STREQ(text, "UPDATE");
  controller_message_id_to_string(EVSIP_MESSAGE_TUNNELED, 7, text, sizeof text);
  EXPECT_STREQ(text, "tunnel=7");
  // Action ids are not named by this function, although 256 is a known action.
  controller_message_id_to_string(EVSIP_MESSAGE_ACTION, 256, text, sizeof text);
  EXPECT_STREQ(text, "UNKNOWN");
  // Every table of the protocol definition, including the mask-indexed ones.
  EXPECT_EQ(evsip_enum_count, 47u);
  EXPECT_STREQ(evsip_enum_value_name(evsip_enum_find("imPermittedActions"), 2097152), "AVATAR_UPLOAD");
  EXPECT_STREQ(evsip_enum_value_name(evsip_enum_find("phoneConnectionFlags"), 8), "IS_FIRST_CONNECTION");
  EXPECT_STREQ(evsip_enum_value_name(evsip_enum_find("callStates"), 14), "FAILED_NO_MEDIA");
  // The table lookup answers null for an unknown value instead of a fallback text, so callers have
  // to check it.
  EXPECT_EQ(evsip_enum_value_name(evsip_enum_find("callStates"), 16), nullptr);
  EXPECT_EQ(evsip_enum_find("noSuchTable"), nullptr);
}

TEST(EvsipBuilderVersion, HeaderVersionFollowsThePbx) {
  struct Case {
    uint16_t pbx_major, pbx_minor, major, minor;
    // Tells which encoding the two-character string below should get.
    bool utf8;
  } cases[] = {{0, 0, 0, 6, false}, {0, 1, 0, 1, false}, {0, 7, 0, 7, true},
               {0, 15, 0, 15, true}, {0, 16, 0, 15, true}, {1, 2, 0, 15, true}};
  for (const Case &c : cases) {
    set_pbx_version(c.pbx_major, c.pbx_minor);
    controller_message_t msg;
    controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 256);
    // The versions are big-endian 16-bit fields, so bytes 1 and 3 are their low halves.
    EXPECT_EQ(msg.body[1], c.major);
    EXPECT_EQ(msg.body[3], c.minor) << c.pbx_major << "." << c.pbx_minor;
    ASSERT_TRUE(controller_message_add_string(&msg, 129, W(U"ab")));
    // UTF-8: 3 bytes; UTF-32: 12.
    EXPECT_EQ(value_of(msg, 12).size(), c.utf8 ? 3u : 12u);
  }
  set_pbx_version(0, 0);
}

TEST_F(Builder, HeaderAndIntegerItemsAreBigEndian) {
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 258);
  ASSERT_TRUE(controller_message_add_int32(&msg, 2, -2));
  ASSERT_TRUE(controller_message_add_uint64(&msg, 3, 0x0102030405060708ull));
  const uint8_t expected[] = {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 1, 2,  // 0.15, ACTION, TIME_REPLY
                              0, 0, 0, 2, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE,
                              0, 0, 0, 3, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  // 12 bytes of header, 12 for the 32-bit item and 16 for the 64-bit one make 40.
  ASSERT_EQ(msg.length, int32_t(sizeof expected));
  EXPECT_EQ(std::vector<uint8_t>(msg.body, msg.body + msg.length), std::vector<uint8_t>(expected, expected + sizeof expected));
  EXPECT_NE(std::string(msg.log_text).find("Sending PBX message (ACTION, TIME_REPLY, version=0.15): (key=0x2, val=-2)"),
            std::string::npos)
      << msg.log_text;
}

// In the first row the closing marker comes before the plain 'b'; in the second the bold run lasts
// to the end and is closed just before the terminator. The last row has characters of two and
// three UTF-8 bytes.
TEST_F(Builder, BoldRunsAreMarkedInUtf8AndCarryBit31InUtf32) {
  const qz_wchar B = 0x80000000u;
  struct Case {
    std::u32string text;
    std::vector<uint8_t> utf8;
  } cases[] = {{{U'a' | B, U'b'}, {8, 'a', 8, 'b', 0}},
               {{U'a' | B, U'b' | B}, {8, 'a', 'b', 8, 0}},
               {{U'a', U'b'}, {'a', 'b', 0}},
               {{}, {0}},
               {{0xE9, 0x20AC}, {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0}}};
  for (const Case &c : cases) {
    controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
    ASSERT_TRUE(controller_message_add_string_utf8(&msg, 1, reinterpret_cast<const qz_wchar *>(c.text.c_str())));
    EXPECT_EQ(value_of(msg, 12), c.utf8);
    controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
    ASSERT_TRUE(controller_message_add_string_utf32(&msg, 1, reinterpret_cast<const qz_wchar *>(c.text.c_str())));
    std::vector<uint8_t> v = value_of(msg, 12);
    // The value counts the terminator too, so an empty text still takes 4 bytes.
    ASSERT_EQ(v.size(), 4 * (c.text.size() + 1));
    for (size_t i = 0; i < c.text.size(); i++)
      EXPECT_EQ((uint32_t(v[4 * i]) << 24) | (uint32_t(v[4 * i + 1]) << 16) | (uint32_t(v[4 * i + 2]) << 8) | v[4 * i + 3],
                c.text[i]);
  }
}

TEST_F(Builder, LongStringsAreRefusedWithoutTouchingTheMessage) {
  log_capture log(DEBUG_LEVEL_WARNING);
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
  // With its terminator this makes 512 elements, which the first length check already refuses.
  std::u32string text(511, U'x');
  EXPECT_FALSE(controller_message_add_string_utf8(&msg, 1, reinterpret_cast<const qz_wchar *>(text.c_str())));
  EXPECT_TRUE(log.has("String too long for temporary storage (512 > 512)"));
  text.assign(509, U'x');
  text[0] |= 0x80000000u;  // two markers: 512 elements
  EXPECT_FALSE(controller_message_add_string_utf8(&msg, 1, reinterpret_cast<const qz_wchar *>(text.c_str())));
  EXPECT_TRUE(log.has("Bold-expanded string too long for temporary storage"));
  EXPECT_EQ(msg.length, 12);
  // The longest plain text that is accepted: 509 characters and the terminator give a value of 510
  // bytes.
  text.assign(509, U'x');
  EXPECT_TRUE(controller_message_add_string_utf8(&msg, 1, reinterpret_cast<const qz_wchar *>(text.c_str())));
  EXPECT_EQ(msg.length, 12 + 8 + 510);
}

TEST_F(Builder, EveryAddChecksItsRoomFirst) {
  log_capture log(DEBUG_LEVEL_WARNING);
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
  // Leaves exactly 12 bytes: 12 of header, 8 of item head and 18400 of data bring the length to
  // 18420.
  std::vector<uint8_t> blob(EVSIP_MAX_MESSAGE_LEN - 12 - 8 - 12, 0xAB);
  ASSERT_TRUE(controller_message_add_bytes(&msg, 5, blob.data(), blob.size()));
  ASSERT_EQ(msg.length, EVSIP_MAX_MESSAGE_LEN - 12);
  EXPECT_FALSE(controller_message_add_uint64(&msg, 6, 1));
  EXPECT_TRUE(log.has("Insufficient free space in PBX message (free=12, required=16)"));
  // Needs 16 bytes, 8 for the head and 4 each for the character and the terminator.
  EXPECT_FALSE(controller_message_add_string_utf32(&msg, 6, W(U"a")));
  // The UTF-8 form is bounded by the room too.
  EXPECT_FALSE(controller_message_add_string_utf8(&msg, 6, W(U"ab")));
  EXPECT_EQ(msg.length, EVSIP_MAX_MESSAGE_LEN - 12);
  // One character takes 10 bytes, which leaves the 2 reported by the next warning.
  EXPECT_TRUE(controller_message_add_string_utf8(&msg, 6, W(U"a")));
  EXPECT_EQ(msg.length, EVSIP_MAX_MESSAGE_LEN - 2);
  EXPECT_FALSE(controller_message_add_uint32(&msg, 6, 1));
  EXPECT_TRUE(log.has("Insufficient free space in PBX message (free=2, required=12)"));
  EXPECT_EQ(controller_message_add_container(&msg, 7), nullptr);
  EXPECT_EQ(msg.length, EVSIP_MAX_MESSAGE_LEN - 2);
  // A container that did not fit must not be counted as open, or the message could no longer be
  // sent.
  EXPECT_EQ(msg.open_containers, 0);
}

TEST_F(Builder, ContainersNestAndCompleteInnermostFirst) {
  log_capture log(DEBUG_LEVEL_WARNING);
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 1920);
  uint8_t *outer = controller_message_add_container(&msg, 308);
  ASSERT_NE(outer, nullptr);
  ASSERT_TRUE(controller_message_add_uint32(&msg, 310, 5));
  uint8_t *inner = controller_message_add_container(&msg, 400);
  ASSERT_TRUE(controller_message_add_uint32(&msg, 401, 6));
  log_capture none;
  // Both containers are open, so the refusal comes before the connection is asked.
  EXPECT_FALSE(controller_message_send(&msg));
  EXPECT_TRUE(log.has("Cannot send PBX message, uncompleted containers (count=2)"));
  ASSERT_TRUE(controller_message_complete_container(&msg, inner));
  // The placeholder has been replaced by the length 12, so the position is no longer recognised.
  // The outer container is still open, which is why this warning is the one given.
  EXPECT_FALSE(controller_message_complete_container(&msg, inner));
  EXPECT_TRUE(log.has("Cannot complete container, this is not a container"));
  ASSERT_TRUE(controller_message_complete_container(&msg, outer));
  // Nothing is open any more, so the count is what refuses the call this time.
  EXPECT_FALSE(controller_message_complete_container(&msg, outer));
  EXPECT_TRUE(log.has("Cannot complete container, no open containers"));
  // The outer value holds a 12-byte integer item and the inner container, itself 8 bytes of head
  // and 12 of contents. The inner head starts at offset 32, after the header, the outer head and
  // that first item.
  EXPECT_EQ(value_of(msg, 12).size(), 12u + 20u);
  EXPECT_EQ(value_of(msg, 12 + 8 + 12).size(), 12u);
  EXPECT_NE(std::string(msg.log_text).find(" (key=0x134)[ (key=0x136, val=5) (key=0x190)[ (key=0x191, val=6) "
                                           "](key=0x190, len=12) ](key=0x134, len=32)"),
            std::string::npos)
      << msg.log_text;
}

// The user name, logged in full from the same container, shows that redaction goes by key and not
// by container.
TEST_F(Builder, SecretValuesNeverReachTheLog) {
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 257);
  uint8_t *settings = controller_message_add_container(&msg, 3072);
  ASSERT_TRUE(controller_message_add_string(&msg, 3073, W(U"alice")));
  ASSERT_TRUE(controller_message_add_string(&msg, 3074, W(U"hunter2")));
  ASSERT_TRUE(controller_message_complete_container(&msg, settings));
  // Added after the container is closed, to show that this key is redacted at the top level too.
  ASSERT_TRUE(controller_message_add_string(&msg, 3076, W(U"1234")));
  ASSERT_TRUE(controller_message_add_string(&msg, 262, W(U"\u00a7key")));
  std::string line = msg.log_text;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(line.find("1234"), std::string::npos) << line;
  EXPECT_NE(line.find("(key=0xC02, val=<redacted>)"), std::string::npos) << line;
  EXPECT_NE(line.find("(key=0xC04, val=<redacted>)"), std::string::npos) << line;
  EXPECT_NE(line.find("(key=0xC01, val=\"alice\")"), std::string::npos) << line;
  // The localisation prefix is left out of the log, not of the value.
  EXPECT_NE(line.find("(key=0x106, val=\"key\")"), std::string::npos) << line;
}

TEST_F(Builder, BodiesTooLongForAFrameAreRefusedNotAsserted) {
  log_capture log(DEBUG_LEVEL_WARNING);
  // A body of 18428 bytes is the first one too long, since with the 4-byte frame head it reaches
  // 18432; the second length fills the storage completely.
  for (int32_t length : {18428, 18432}) {
    controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
    std::vector<uint8_t> blob(static_cast<size_t>(length - 12 - 8), 1);
    ASSERT_TRUE(controller_message_add_bytes(&msg, 5, blob.data(), blob.size()));
    ASSERT_EQ(msg.length, length);
    // No container is open, so the refusal has to come from controller_evsip_send.
    EXPECT_FALSE(controller_message_send(&msg));
    EXPECT_TRUE(log.has("Attempt to send an EVSIP message of length " + std::to_string(length)));
  }
  EXPECT_TRUE(log.has("PBX message couldn't be sent"));
}

}  // namespace
