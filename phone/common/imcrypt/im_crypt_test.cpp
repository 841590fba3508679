#include "phone/common/imcrypt/im_crypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/im/im_records.h"
#include "tests/support/aes_ctr_oracle.h"
#include "tests/support/im_counter_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

bytes random_bytes(size_t n, unsigned seed) { return oracle_random_bytes(n, seed); }

const im_subscription_data NONCE = {0x0102030405060708ull, true, nullptr, nullptr, nullptr};

TEST(ImCryptTest, IvForms) {
  im_counter_store s;
  ASSERT_EQ(im_crypt_counter_start(s.store), ERROR_SUCCESS);
  ASSERT_TRUE(s.run_until(im_crypt_counter_ready));
  im_crypt_iv send, second, tag, tag2, cloud;
  ASSERT_EQ(im_crypt_next_iv(&NONCE, &send), ERROR_SUCCESS);
  ASSERT_EQ(im_crypt_next_iv(&NONCE, &second), ERROR_SUCCESS);
  EXPECT_EQ(send.counter, 1u) << "a fresh store starts at 1";
  EXPECT_EQ(second.counter, 2u);
  EXPECT_EQ(hex(send.iv, 16), "01020304050607080000000100000000");
  im_crypt_evsip_tag_iv(&send, 5188, &tag);
  EXPECT_EQ(hex(tag.iv, 16), "14440304050607080000000100000000");
  EXPECT_EQ(tag.counter, 1u);
  im_crypt_evsip_tag_iv(&tag, 5238, &tag2);
  EXPECT_EQ(hex(tag2.iv, 16), "14760304050607080000000100000000");
  im_crypt_evsip_tag_iv(&tag2, 5248, &tag2);  // in place
  EXPECT_EQ(hex(tag2.iv, 16), "14800304050607080000000100000000");
  im_crypt_string_message_iv(300, &cloud);
  EXPECT_EQ(hex(cloud.iv, 16), "000000000000000000000" "12c00000000");
  EXPECT_EQ(cloud.counter, 0u);
}

TEST(ImCryptTest, NoSendIvWithoutNonceOrCounterBlock) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  im_crypt_counter_stop();
  im_crypt_iv iv;
  EXPECT_EQ(im_crypt_next_iv(&NONCE, &iv), ERROR_NO_DATA_YET);
  im_subscription_data none = NONCE;
  none.has_nonce = false;
  EXPECT_EQ(im_crypt_next_iv(&none, &iv), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(logs.count("No message counter reserved yet; the message waits"), 1);
  EXPECT_EQ(logs.count("No encryption nonce for this conversation yet; the message waits"), 1);
}

TEST(ImCryptTest, CountersAreReservedAheadAndNeverReusedAfterARestart) {
  temp_dir folder("qz_imcounter_");
  uint32_t last = 0;
  {
    im_counter_store s(folder.path);
    bool woke = false;
    im_crypt_counter_on_ready([](void *w) { *static_cast<bool *>(w) = true; }, &woke);
    ASSERT_EQ(im_crypt_counter_start(s.store), ERROR_SUCCESS);
    ASSERT_TRUE(s.run_until(im_crypt_counter_ready));
    EXPECT_TRUE(woke);
    EXPECT_EQ(s.stored_mark(), 1 + static_cast<int64_t>(IM_CRYPT_COUNTER_BLOCK));
    im_crypt_iv iv;
    // Past half a block the next mark is written while counters go on.
    for (uint32_t i = 0; i < IM_CRYPT_COUNTER_BLOCK / 2 + 3; i++) ASSERT_EQ(im_crypt_next_iv(&NONCE, &iv), ERROR_SUCCESS);
    last = iv.counter;
    EXPECT_EQ(s.stored_mark(), 1 + 2 * static_cast<int64_t>(IM_CRYPT_COUNTER_BLOCK));
  }
  im_counter_store again(folder.path);
  ASSERT_EQ(im_crypt_counter_start(again.store), ERROR_SUCCESS);
  im_crypt_iv iv;
  EXPECT_EQ(im_crypt_next_iv(&NONCE, &iv), ERROR_NO_DATA_YET) << "no IV before the block is stored";
  ASSERT_TRUE(again.run_until(im_crypt_counter_ready));
  ASSERT_EQ(im_crypt_next_iv(&NONCE, &iv), ERROR_SUCCESS);
  EXPECT_EQ(iv.counter, 1 + 2 * IM_CRYPT_COUNTER_BLOCK);
  EXPECT_GT(iv.counter, last);
}

TEST(ImCryptTest, CounterModeRoundTripsAndChunksContinueOneStream) {
  im_conversation c = {};
  bytes key = random_bytes(16, 1);
  memcpy(c.encryption_key, key.data(), 16);
  im_crypt_iv iv = {7, {}};
  bytes base = random_bytes(16, 2);
  memcpy(iv.iv, base.data(), 16);
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u, 4099u}) {
    bytes in = random_bytes(length, static_cast<unsigned>(length) + 10), enc(length), dec(length);
    ASSERT_EQ(im_crypt_evsip(&c, &iv, in.data(), enc.data(), length), ERROR_SUCCESS);
    ASSERT_EQ(im_crypt_evsip(&c, &iv, enc.data(), dec.data(), length), ERROR_SUCCESS);
    EXPECT_EQ(dec, in) << length;
    if (length) {
      EXPECT_NE(enc, in);
    }
    EXPECT_EQ(hex(iv.iv, 16), hex(base.data(), 16)) << "the record is not changed";
  }
  bytes in = random_bytes(1 + 15 + 17 + 0 + 200, 3), whole(in.size()), chunked(in.size());
  im_crypt_evsip(&c, &iv, in.data(), whole.data(), in.size());
  aes_encrypt_ctx schedule{};
  ASSERT_TRUE(aes_encrypt_key128(c.encryption_key, &schedule));
  im_crypt_iv running = iv;
  size_t at = 0;
  for (size_t n : {1u, 15u, 17u, 0u, 200u}) {
    im_crypt_buffer(&schedule, &running, in.data() + at, chunked.data() + at, n);
    at += n;
  }
  aes_encrypt_key_release(&schedule);
  EXPECT_EQ(chunked, whole);
}

TEST(ImCryptTest, CounterWrapsInsideTheLowWordAsAReferenceDoes) {
  uint8_t block[16];
  memset(block, 0xAB, 16);
  memset(block + 12, 0xFF, 4);
  im_crypt_counter_increment(block);
  EXPECT_EQ(hex(block, 16), "abababababababababababab00000000");
  im_conversation c = {};
  bytes key = random_bytes(16, 4);
  memcpy(c.encryption_key, key.data(), 16);
  im_crypt_iv iv = {};
  memset(iv.iv, 0x5A, 12);
  memset(iv.iv + 12, 0xFF, 4);
  bytes in = random_bytes(40, 5), out(40);
  im_crypt_evsip(&c, &iv, in.data(), out.data(), in.size());
  std::string want = oracle_ctr32_hex(hex(key.data(), 16), hex(iv.iv, 16), hex(in.data(), in.size()));
  if (want.empty()) GTEST_SKIP() << "python3-cryptography is missing";
  EXPECT_EQ(hex(out.data(), out.size()), want);
}

}  // namespace
