/*
 * Checks the bytes that outgoing PBX requests are made of, and what each request returns when it
 * cannot be sent. The tests run without a PBX connection, so a request that gets as far as sending
 * returns false, and the captured log tells an overflow from a missing connection. The item parser
 * at the top reads a built message back into keys and values. The id counter and the phone model
 * are shared by the whole process, so tests that change them put the old values back.
 */
#include "phone/common/evsip/controller_pbx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/common/evsip/controller_pbx_request.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/common/model/model_calls.h"
#include "tests/support/log_capture.h"

namespace {

struct Item {
  uint32_t key;
  std::string value;
};

// Splits a byte range into its items: a 32-bit key, a 32-bit length, then that many value bytes. A
// 4-byte value thus takes 12 bytes. A container's value is itself such a range, so the function is
// called again on it.
std::vector<Item> items_of(const uint8_t *p, size_t length) {
  std::vector<Item> out;
  for (size_t at = 0; at + 8 <= length;) {
    uint32_t n = evsip_read_u32(p + at + 4);
    out.push_back({evsip_read_u32(p + at), std::string(reinterpret_cast<const char *>(p + at + 8), n)});
    at += 8 + n;
  }
  return out;
}

TEST(PhoneConnection, AddressFollowsTheFamilyAndTheContainerTilesExactly) {
  struct Case {
    const char *address;
    size_t address_bytes;  // 0: no key 309
  } cases[] = {{"192.0.2.7", 4}, {"2001:db8::1", 16}, {nullptr, 0}};
  for (const Case &c : cases) {
    connectivity_info connection = {};
    if (c.address) {
      ASSERT_EQ(qz_sock_addr_parse_str_ext(&connection.source, c.address, 1), ERROR_SUCCESS);
    }
    connection.type = 1;
    connection.subtype = 13;
    controller_message_t msg;
    controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_REPORT_PHONE_CONNECTION);
    ASSERT_TRUE(controller_pbx_write_phone_connection(&msg, &connection, 4000));
    // The first 12 bytes are the message header, which msg.length counts too.
    std::vector<Item> top = items_of(msg.body + 12, msg.length - 12);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].key, 308u);
    std::vector<Item> inner = items_of(reinterpret_cast<const uint8_t *>(top[0].value.data()), top[0].value.size());
    std::vector<uint32_t> keys;
    for (const Item &i : inner) keys.push_back(i.key);
    // No stopwatch runs: no duration, and the flags are 0.
    std::vector<uint32_t> expected = {310, 311, 312, 316};
    // The address goes first when there is one, which is why inner[0] is compared with it below.
    if (c.address_bytes) expected.insert(expected.begin(), 309);
    EXPECT_EQ(keys, expected) << (c.address ? c.address : "none");
    if (c.address_bytes) {
      EXPECT_EQ(inner[0].value.size(), c.address_bytes);
      uint8_t raw[16];
      inet_pton(c.address_bytes == 4 ? AF_INET : AF_INET6, c.address, raw);
      EXPECT_EQ(inner[0].value, std::string(reinterpret_cast<char *>(raw), c.address_bytes));
    }
    EXPECT_EQ(evsip_read_u32(reinterpret_cast<const uint8_t *>(inner.back().value.data())), 0u);
  }
}

TEST(PhoneConnection, AContainerThatDoesNotFitLeavesTheMessageAsItWas) {
  log_capture log(DEBUG_LEVEL_WARNING);
  controller_message_t msg;
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_HELLO);
  // Leaves 30 bytes after the 12-byte header and this item's own 8. The container header takes 8
  // and item 310 takes 12, so 10 remain and item 311, needing 12, is the one that fails.
  std::vector<uint8_t> blob(EVSIP_MAX_MESSAGE_LEN - 12 - 8 - 30, 0);
  ASSERT_TRUE(controller_message_add_bytes(&msg, 5, blob.data(), blob.size()));
  int32_t length = msg.length;
  // Copied, because the failing call works on the same buffer and a pointer would only be compared
  // with itself.
  std::string line = msg.log_text;
  connectivity_info connection = {};
  EXPECT_FALSE(controller_pbx_write_phone_connection(&msg, &connection, 1));
  EXPECT_TRUE(log.has("EVSIP message overflow (at leaf 311)."));
  EXPECT_EQ(msg.length, length);
  EXPECT_EQ(msg.open_containers, 0);
  EXPECT_EQ(std::string(msg.log_text), line);
}

}  // namespace

namespace {

// Zero and 0xFFFFFFFF are both skipped: from 0xFFFFFFFE the next value would be all ones, and from
// 0xFFFFFFFF it would wrap to 0, so both continue at 1.
TEST(Requests, TheRequestIdCounterNeverGivesZeroOrAllOnes) {
  uint32_t saved = controller_pbx_contact_request_id;
  struct Case {
    uint32_t counter, next;
  } cases[] = {{0, 1}, {1, 2}, {0xFFFFFFFDu, 0xFFFFFFFEu}, {0xFFFFFFFEu, 1}, {0xFFFFFFFFu, 1}};
  for (const Case &c : cases) {
    controller_pbx_contact_request_id = c.counter;
    EXPECT_EQ(controller_pbx_next_contact_request_id(), c.next) << c.counter;
  }
  controller_pbx_contact_request_id = saved;
}

TEST(Requests, NothingIsSentWithoutAConnection) {
  log_capture log(DEBUG_LEVEL_WARNING);
  const qz_wchar number[] = {'1', 0};
  EXPECT_FALSE(controller_pbx_end_call(1));
  EXPECT_FALSE(controller_pbx_call_number(number, 1));
  EXPECT_FALSE(controller_pbx_send_dtmf_digit(1));
  EXPECT_FALSE(controller_pbx_open_messages(1, 0, 30));
  EXPECT_FALSE(controller_pbx_save_settings());
  EXPECT_TRUE(log.has("Not connected to the PBX"));
  // The requests that send nothing still answer true.
  const qz_wchar empty[] = {0};
  EXPECT_TRUE(controller_pbx_call_number(empty, 1));
  EXPECT_TRUE(controller_pbx_send_firmware_download_status());
}

// The missing "Not connected" line shows that the length failure ends the request before the
// connection is looked at.
TEST(Requests, ARequestTooLongForOneMessageIsNotSent) {
  log_capture log(DEBUG_LEVEL_WARNING);
  std::vector<qz_wchar> digits(2000, '1');
  digits.push_back(0);
  EXPECT_FALSE(controller_pbx_send_digits(digits.data(), 0));
  EXPECT_TRUE(log.has("Insufficient free space in PBX message"));
  EXPECT_FALSE(log.has("Not connected to the PBX"));
}

}  // namespace

namespace {

TEST(Requests, AnOlderPbxOnlyStoresTheLayoutAndALayoutCountsAsSentOnlyWhenSent) {
  model_phone_t *phone = model_get_phone();
  uint32_t saved[2] = {phone->evsip_version[0], phone->evsip_version[1]};
  model_call_t *call = model_new_call(77);
  // Stops before the version is changed, so an early exit leaves nothing to restore.
  ASSERT_NE(call, nullptr);
  phone->evsip_version[0] = 0;
  phone->evsip_version[1] = 14;
  EXPECT_TRUE(controller_pbx_set_call_layout(77, 3));
  EXPECT_EQ(call->layout_mode, 3u);
  EXPECT_EQ(call->values2[0], 3u);
  phone->evsip_version[1] = 15;
  EXPECT_FALSE(controller_pbx_set_call_layout(77, 4));  // not connected
  // Still 3: the layout is stored only after a successful send, and this one failed.
  EXPECT_EQ(call->values2[0], 3u);
  // A major version read as negative is older; any positive one is newer.
  phone->evsip_version[0] = 0xFFFFFFFFu;
  EXPECT_TRUE(controller_pbx_set_call_layout(77, 5));
  EXPECT_FALSE(controller_pbx_dnd_timed(1));
  phone->evsip_version[0] = 1;
  phone->evsip_version[1] = 0;
  // 1.0 counts as newer than 0.15 although its minor number is lower, so a send is tried, fails,
  // and the stored 5 stays.
  EXPECT_FALSE(controller_pbx_set_call_layout(77, 6));
  EXPECT_EQ(call->values2[0], 5u);
  model_delete_call(77);
  phone->evsip_version[0] = saved[0];
  phone->evsip_version[1] = saved[1];
}

}  // namespace

namespace {

TEST(Requests, AWriterRequestNamesTheItemThatDidNotFitAndSendsNothing) {
  log_capture log(DEBUG_LEVEL_WARNING);
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, 790, true);
  // Leaves 10 bytes, too few for the 12 that a 32-bit item takes.
  std::vector<uint8_t> blob(EVSIP_MAX_MESSAGE_LEN - 12 - 8 - 10, 0);
  pbx_bytes(&r, 5, blob.data(), blob.size());
  pbx_u32(&r, 791, 1);
  pbx_u32(&r, 2852, 2);  // not tried: the first failure stops the request
  EXPECT_FALSE(pbx_send(&r));
  EXPECT_TRUE(log.has("EVSIP message overflow (at leaf 791)."));
  EXPECT_FALSE(log.has("at leaf 2852"));
  EXPECT_TRUE(log.has("EVSIP message overflow (type 790)."));
  EXPECT_FALSE(log.has("Not connected to the PBX"));
}

}  // namespace
