#include "phone/common/controllerim/controller_im.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_records.h"
#include "tests/support/im_counter_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"

namespace {

// The call of the item cipher that fails (1 for the first), counted down;
// 0: every call works.
int cipher_fails_at = 0;

}  // namespace

extern "C" {
error_code __real__Z14im_crypt_evsipPK15im_conversationPK11im_crypt_ivPKhPhm(const im_conversation *, const im_crypt_iv *,
                                                                            const uint8_t *, uint8_t *, size_t);
error_code __wrap__Z14im_crypt_evsipPK15im_conversationPK11im_crypt_ivPKhPhm(const im_conversation *c, const im_crypt_iv *iv,
                                                                            const uint8_t *in, uint8_t *out, size_t n) {
  if (cipher_fails_at > 0 && --cipher_fails_at == 0) return ERROR_OUT_OF_MEMORY;
  return __real__Z14im_crypt_evsipPK15im_conversationPK11im_crypt_ivPKhPhm(c, iv, in, out, n);
}
}

namespace {

const uint8_t UID[15] = {0, 1, 0x23, 0x45, 1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x12, 0x34, 0xfe};
const uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr uint64_t CONV = 9;
constexpr uint64_t NONCE = 0x1122334455667788ull;

std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

uint32_t action_of(const controller_message_t *m) {
  return static_cast<uint32_t>(m->body[8] << 24 | m->body[9] << 16 | m->body[10] << 8 | m->body[11]);
}

// "action:body" for the stand-in's decoder; the message is freed.
std::string wire(controller_message_t *m) {
  if (!m) return "null";
  std::string s = std::to_string(action_of(m)) + ":" + hex(m->body + EVSIP_HEADER_LEN, m->length - EVSIP_HEADER_LEN);
  small_free(m);
  return s;
}

// What the stand-in service reads from each request, one line each, then
// its problems.
std::vector<std::string> service_reads(const std::vector<std::string> &requests) {
  const char *py = R"(
import sys
sys.path.insert(0, sys.argv[1])
import im_requests
key, nonce = sys.argv[2].split(":")
d = im_requests.ImDecoder({9: (bytes.fromhex(key), int(nonce))})
for r in sys.argv[3:]:
    if r == "null":
        print("null")
        continue
    action, body = r.split(":")
    print(d.describe(int(action), bytes.fromhex(body)))
print("problems: %s" % d.problems)
)";
  std::vector<std::string> args = {std::string(QZ_SOURCE_DIR) + "/tools/service", hex(KEY, 16) + ":" + std::to_string(NONCE)};
  args.insert(args.end(), requests.begin(), requests.end());
  return split_lines(python_output(py, args));
}

TEST(ControllerImTest, EveryRequestAsTheServiceReadsIt) {
  std::string title(5, 'T');
  struct row {
    std::function<controller_message_t *()> build;
    const char *want;
  } rows[] = {
      {[] { return controller_im_acknowledge(33); }, "3095 5216:u32=33"},
      {[] { return controller_im_subscribe(CONV, 12, 1); }, "3072 5120{5121:u64=9 5128:u64=12} 5221:u32=2"},
      {[] { return controller_im_subscribe(CONV, 0, 0); }, "3072 5120{5121:u64=9 5128:u64=0} 5221:u32=0"},
      {[] { return controller_im_unsubscribe(CONV); }, "3073 5120{5121:u64=9}"},
      {[] { return controller_im_create_group(); }, "3074"},
      {[] { return controller_im_create_duologue(UID, 0); },
       "3084 5152{5159:uid=000123450123456789abcdef1234fe} 5222:u32=0"},
      {[] { return controller_im_commit_group(CONV); }, "3082 5120{5121:u64=9}"},
      {[] { return controller_im_join_group(CONV); }, "3091 5120{5121:u64=9}"},
      {[] { return controller_im_leave_conversation(CONV); }, "3088 5120{5121:u64=9}"},
      {[] { return controller_im_hide_conversation(CONV); }, "3096 5120{5121:u64=9}"},
      {[] { return controller_im_unhide_conversation(CONV); }, "3097 5120{5121:u64=9}"},
      {[] { return controller_im_mute_conversation(CONV); }, "3089 5120{5121:u64=9}"},
      {[] { return controller_im_unmute_conversation(CONV); }, "3090 5120{5121:u64=9}"},
      {[] { return controller_im_make_public(CONV); }, "3092 5120{5121:u64=9}"},
      {[] { return controller_im_make_private(CONV); }, "3093 5120{5121:u64=9}"},
      {[] { return controller_im_meet_now(CONV); }, "3094 5120{5121:u64=9}"},
      {[] { return controller_im_add_member_by_uuid(CONV, UID); },
       "3083 5120{5121:u64=9} 5152{5159:uid=000123450123456789abcdef1234fe}"},
      {[] { return controller_im_remove_member(CONV, 4); }, "3077 5120{5121:u64=9} 5152{5153:u32=4}"},
      {[] { return controller_im_promote_member(CONV, 5); }, "3085 5120{5121:u64=9} 5152{5153:u32=5}"},
      {[] { return controller_im_demote_member(CONV, 6); }, "3086 5120{5121:u64=9} 5152{5153:u32=6}"},
      {[&] { return controller_im_set_title(CONV, title.c_str()); }, "3078 5120{5121:u64=9 5123:str=\"TTTTT\"}"},
      {[] { return controller_im_set_description(CONV, "d\xc3\xa9"); },
       "3079 5120{5121:u64=9 5124:str=\"d\xc3\xa9\"}"},
      {[] { return controller_im_set_receipts(CONV, 7, 7); }, "3080 5120{5121:u64=9} 5152{5156:u32=7 5157:u32=7}"},
      {[] { return controller_im_attachment_upload(CONV, 1ull << 33); }, "3098 5120{5121:u64=9} 5232{5234:u64=8589934592}"},
      {[] {
         controller_message_t *m = controller_im_create_group();
         EXPECT_TRUE(controller_im_write_request_id(m, 16));
         return m;
       },
       "3074 5216:u32=16"},
  };
  std::vector<std::string> requests;
  for (auto &r : rows) requests.push_back(wire(r.build()));
  std::vector<std::string> got = service_reads(requests);
  ASSERT_EQ(got.size(), std::size(rows) + 1) << "python3 failed";
  for (size_t i = 0; i < std::size(rows); i++) EXPECT_EQ(got[i], rows[i].want);
  EXPECT_EQ(got.back(), "problems: []");
  // The bytes of one request in full: header, then 5120 {5121}.
  controller_message_t *m = controller_im_unsubscribe(0x0102030405060708ull);
  ASSERT_TRUE(m);
  EXPECT_EQ(hex(m->body, m->length), "000000060000000000000c01" "00001400000000100000140100000008" "0102030405060708");
  EXPECT_NE(std::string(strbuf_string(&m->log)).find(" (key=0x1400)[ (key=0x1401, val=72623859790382856) ](len=16)"),
            std::string::npos)
      << strbuf_string(&m->log);
  small_free(m);
}

struct SendTest : ::testing::Test {
  im_counter_store counter;
  im_conversation conversation = {};
  im_subscription_data subscription = {NONCE, true, nullptr, nullptr, nullptr};
  void SetUp() override {
    ASSERT_TRUE(counter.start());
    conversation.id = CONV;
    memcpy(conversation.encryption_key, KEY, 16);
  }
  static im_message text(const char *t) {
    im_message m = {};
    m.type = IM_MESSAGE_STRING;
    m.payload_string = const_cast<char *>(t);
    return m;
  }
};

TEST_F(SendTest, TheServiceDecryptsTextsAttachmentsAndMetadata) {
  std::vector<std::string> requests;
  im_message plain = text("h\xc3\xa9llo");
  requests.push_back(wire(controller_im_send_message(&conversation, &subscription, &plain)));
  im_message empty = text("");
  requests.push_back(wire(controller_im_send_message(&conversation, &subscription, &empty)));

  // A reply with two mentions.
  im_message reply = text("@ann @bob see");
  reply.metadata.version = 1;
  reply.metadata.reply.index = 300;
  reply.metadata.reply.type = 0;
  reply.metadata.reply.origin = 2;
  reply.metadata.reply.timestamp = 1700000000;
  reply.metadata.reply.payload.string = const_cast<char *>("quoted");
  message_mention ann = {}, bob = {};
  ann.start = 0, ann.end = 4, ann.member_index = 3;
  bob.start = 5, bob.end = 9, bob.member_index = 4;
  dlist_push_back_i(&reply.metadata.mentions, &ann);
  dlist_push_back_i(&reply.metadata.mentions, &bob);
  requests.push_back(wire(controller_im_send_message(&conversation, &subscription, &reply)));
  // Mentions alone: no reply container.
  reply.metadata.reply.index = 0;
  requests.push_back(wire(controller_im_send_message(&conversation, &subscription, &reply)));

  // An attachment with caption and preview; its file IV came from the counter too.
  im_message file = text("caption");
  file.type = IM_MESSAGE_ATTACHMENT;
  ASSERT_EQ(im_crypt_next_iv(&subscription, &file.attachment_iv), ERROR_SUCCESS);
  file.attachment_id = const_cast<char *>("obj-1");
  file.attachment_meta.filename = const_cast<char *>("p.png");
  file.attachment_meta.mimetype = const_cast<char *>("image/png");
  file.attachment_meta.filesize = 1234;
  file.attachment_meta.image.width = 640;
  file.attachment_meta.image.height = 480;
  memset(file.attachment_hash, 0xAB, 16);
  uint8_t preview[3] = {1, 2, 3};
  file.attachment_preview = preview;
  file.attachment_preview_length = 3;
  requests.push_back(wire(controller_im_send_message(&conversation, &subscription, &file)));
  // Without caption or preview.
  file.payload_string = nullptr;
  file.attachment_preview = nullptr;
  file.attachment_preview_length = 0;
  requests.push_back(wire(controller_im_send_message(&conversation, &subscription, &file)));

  std::vector<std::string> got = service_reads(requests);
  ASSERT_EQ(got.size(), requests.size() + 1) << "python3 failed";
  const std::string conv = "3081 5120{5121:u64=9} ";
  EXPECT_EQ(got[0], conv + "5168{5172:u32=0 5173:u32=1 5178{5179:enc=\"h\xc3\xa9llo\"}}");
  EXPECT_EQ(got[1], conv + "5168{5172:u32=0 5173:u32=2 5178{5179:enc=\"\"}}");
  EXPECT_EQ(got[2], conv + "5168{5172:u32=0 5173:u32=3 5178{5179:enc=\"@ann @bob see\" 5188:enc{5189:u32=1 "
                           "5190{5169:u32=300 5172:u32=0 5170:u32=2 5171:u64=1700000000 5178{5179:str=\"quoted\"}} "
                           "5191{5192:u32=0 5193:u32=4 5153:u32=3} 5191{5192:u32=5 5193:u32=9 5153:u32=4}}}}");
  EXPECT_EQ(got[3], conv + "5168{5172:u32=0 5173:u32=4 5178{5179:enc=\"@ann @bob see\" 5188:enc{5189:u32=1 "
                           "5191{5192:u32=0 5193:u32=4 5153:u32=3} 5191{5192:u32=5 5193:u32=9 5153:u32=4}}}}");
  std::string iv = hex(file.attachment_iv.iv, 16);
  EXPECT_EQ(iv, "11223344556677880000000500000000");
  std::string attachment = "5232{5238:enc=\"p.png\" 5235:str=\"obj-1\" 5234:u64=1234 5240:str=\"image/png\" "
                           "5236:b16=abababababababababababababababab 5237:b16=" + iv;
  EXPECT_EQ(got[4], conv + "5168{5172:u32=14 5173:u32=6 5178{5179:enc=\"caption\" " + attachment +
                        " 5248:enc{5249:u32=640 5250:u32=480 5251:blob=010203}}}}");
  // The same file IV again: the service sees its name's keystream twice.
  EXPECT_EQ(got[5], conv + "5168{5172:u32=14 5173:u32=7 5178{" + attachment + " 5248:enc{5249:u32=640 5250:u32=480}}}}");
  EXPECT_NE(got.back().find("3081/5238: counter block"), std::string::npos) << got.back();
  EXPECT_EQ(got.back().find("3081/5179"), std::string::npos) << "message texts never share a keystream";
  EXPECT_EQ(got.back().find("3081/5188"), std::string::npos) << got.back();
}

TEST_F(SendTest, RefusalsAndOverflows) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  im_message call = text("x");
  call.type = IM_MESSAGE_CALL;
  EXPECT_EQ(controller_im_send_message(&conversation, &subscription, &call), nullptr);
  EXPECT_EQ(logs.count("failed to send message in 9, unsupported message tyoe 7"), 1);

  std::string huge(18500, 'a');
  EXPECT_EQ(controller_im_set_title(CONV, huge.c_str()), nullptr);
  EXPECT_EQ(logs.count("EVSIP message overflow (at leaf 5123)."), 1);

  im_message long_text = text(huge.c_str());
  EXPECT_EQ(controller_im_send_message(&conversation, &subscription, &long_text), nullptr);
  EXPECT_EQ(logs.count("EVSIP message overflow (at container 5178)."), 1);

  // A reply too long for the metadata area drops only the metadata.
  im_message reply = text("ok");
  reply.metadata.version = 1;
  reply.metadata.reply.index = 2;
  reply.metadata.reply.payload.string = huge.data();
  controller_message_t *m = controller_im_send_message(&conversation, &subscription, &reply);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(logs.count("EVSIP message overflow (at leaf 5179)."), 1);
  std::vector<std::string> got = service_reads({wire(m)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("5188"), std::string::npos) << got[0];

  // No nonce: nothing is built and the counter does not move.
  im_subscription_data none = subscription;
  none.has_nonce = false;
  im_message t = text("later");
  EXPECT_EQ(controller_im_send_message(&conversation, &none, &t), nullptr);
  im_crypt_iv iv;
  ASSERT_EQ(im_crypt_next_iv(&subscription, &iv), ERROR_SUCCESS);
  EXPECT_EQ(iv.counter, 3u) << "two messages took a counter before";

  // An id that does not fit any more.
  controller_message_t *full = controller_im_set_title(CONV, std::string(EVSIP_MAX_BODY - 12 - 8 - 16 - 8 - 9, 'b').c_str());
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(controller_im_write_request_id(full, 1));
  EXPECT_EQ(logs.count("EVSIP message overflow (at leaf 5216)."), 1);
  small_free(full);
}

// An item whose key schedule cannot be made fails the whole message: no
// plain or half-made bytes go out, whichever item it was.
TEST_F(SendTest, AnItemThatCannotBeEncryptedFailsTheSend) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  im_message file = text("@ann caption");
  file.type = IM_MESSAGE_ATTACHMENT;
  ASSERT_EQ(im_crypt_next_iv(&subscription, &file.attachment_iv), ERROR_SUCCESS);
  file.attachment_id = const_cast<char *>("obj-1");
  file.attachment_meta.filename = const_cast<char *>("p.png");
  file.attachment_meta.image.width = 640;
  message_mention ann = {};
  ann.end = 4;
  file.metadata.version = 1;
  dlist_push_back_i(&file.metadata.mentions, &ann);
  // The text, the metadata, the file name and the attributes: each is
  // encrypted once, and each in turn fails.
  for (int call = 1; call <= 4; call++) {
    SCOPED_TRACE(call);
    cipher_fails_at = call;
    EXPECT_EQ(controller_im_send_message(&conversation, &subscription, &file), nullptr);
  }
  for (const char *item : {"0x143B", "0x1444", "0x1476", "0x1480"})
    EXPECT_EQ(logs.count(std::string("EVSIP item ") + item + " could not be encrypted."), 1) << item;
  cipher_fails_at = 0;
  controller_message_t *m = controller_im_send_message(&conversation, &subscription, &file);
  EXPECT_NE(m, nullptr);
  small_free(m);
}

}  // namespace
