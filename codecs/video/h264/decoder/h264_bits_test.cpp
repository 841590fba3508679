#include "codecs/video/h264/common/h264_bits.h"

#include <gtest/gtest.h>

#include <vector>

#include "codecs/video/h264/decoder/h264_golomb.h"

namespace {

std::vector<uint8_t> strip(std::vector<uint8_t> bytes) {
  h264_bits_t r;
  h264_bits_init(&r, bytes.data(), static_cast<uint32_t>(bytes.size()));
  h264_skip_bits(&r, 8);  // the header byte stays
  h264_decode_emulation_prevention(&r);
  bytes.resize(r.size);
  return bytes;
}

TEST(H264Bits, EmulationPreventionTable) {
  struct {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {{0x65, 0, 0, 3, 1}, {0x65, 0, 0, 1}},
      {{0x65, 0, 0, 0, 3, 0}, {0x65, 0, 0, 0, 0}},
      {{0x65, 0, 3}, {0x65, 0, 3}},
      {{0x65, 0, 0, 3, 0, 0, 3, 2}, {0x65, 0, 0, 0, 0, 2}},
      {{0x65, 1, 0, 0, 3}, {0x65, 1, 0, 0}},  // the last 03 still goes: two zeros precede it
      {{0x65, 1, 2, 0, 0}, {0x65, 1, 2, 0, 0}},
      {{0x00, 0, 3, 1}, {0x00, 0, 3, 1}},  // the header byte is never part of a sequence
      {{0x65}, {0x65}},
  };
  for (auto &c : cases) EXPECT_EQ(strip(c.in), c.out);
}

TEST(H264Bits, ReadsPastTheEndGiveZerosAndAFlag) {
  // The unit is the first two bytes of a larger buffer; the third must never show.
  uint8_t buffer[3] = {0xA5, 0xFF, 0xFF};
  h264_bits_t r;
  h264_bits_init(&r, buffer, 2);
  EXPECT_EQ(h264_read_bits(&r, 12), 0xA5Fu);
  EXPECT_FALSE(r.overrun);
  EXPECT_EQ(h264_read_bits(&r, 4), 0xFu);
  EXPECT_FALSE(r.overrun);
  EXPECT_EQ(h264_read_bits(&r, 32), 0u);
  EXPECT_TRUE(r.overrun);
  EXPECT_EQ(h264_bits_left(&r), 0u);
}

TEST(H264Bits, MoreRbspData) {
  struct {
    std::vector<uint8_t> bytes;
    uint32_t skip;
    bool more;
  } cases[] = {
      {{0x80}, 0, false},        // only the stop bit
      {{0xC0}, 0, true},         // a data bit before the stop bit
      {{0xC0}, 1, false},
      {{0x40, 0x80}, 0, true},   // stop bit in a later byte
      {{0x01, 0x00, 0x00}, 7, false},  // trailing zero bytes after the stop bit
      {{0x03}, 6, true},
      {{0x00, 0x00}, 0, false},  // no stop bit at all
      {{0xFF}, 8, false},        // at the end
  };
  for (auto &c : cases) {
    h264_bits_t r;
    h264_bits_init(&r, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    h264_skip_bits(&r, c.skip);
    EXPECT_EQ(h264_more_rbsp_data(&r), c.more) << int(c.bytes[0]) << " skip " << c.skip;
  }
}

struct golomb_case {
  std::vector<uint8_t> bytes;
  error_code rc;
  int64_t value;
  uint64_t bits;
};

TEST(H264Golomb, UnsignedAndSignedLimits) {
  h264_decode_context_t *ctx = new h264_decode_context_t;
  h264_decode_context_init(ctx, false);
  golomb_case ue[] = {
      {{0x80}, ERROR_SUCCESS, 0, 1},
      {{0x40}, ERROR_SUCCESS, 1, 3},
      {{0x60}, ERROR_SUCCESS, 2, 3},
      // 15 zeros (the longest code one 32-bit window holds) and 16.
      {{0x00, 0x01, 0xFF, 0xFE}, ERROR_SUCCESS, 65534, 31},
      {{0x00, 0x00, 0xFF, 0xFF, 0x80}, ERROR_SUCCESS, 131070, 33},
      // A code cut by the end of the unit reads zeros past it.
      {{0x02}, ERROR_SUCCESS, 63, 13},
      // 30 zeros, a one, 30 ones: the largest code, 2^31 - 2.
      {{0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFE}, ERROR_SUCCESS, 2147483646, 61},
      // 31 zeros: invalid after one more bit.
      {{0x00, 0x00, 0x00, 0x01, 0xFF}, ERROR_SYNTAX, -1, 32},
      // A unit that ends inside the prefix reads zeros and fails the same way.
      {{0x00}, ERROR_SYNTAX, -1, 32},
  };
  for (auto &c : ue) {
    h264_bits_t r;
    h264_bits_init(&r, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    uint32_t v = 0;
    EXPECT_EQ(h264_read_ue(ctx, &r, "x", 0xFFFFFFFFu, &v), c.rc);
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(v, static_cast<uint32_t>(c.value));
    }
    EXPECT_EQ(r.pos, c.bits);
  }
  golomb_case se[] = {
      {{0x80}, ERROR_SUCCESS, 0, 1},
      {{0x40}, ERROR_SUCCESS, 1, 3},
      {{0x60}, ERROR_SUCCESS, -1, 3},
      {{0x20}, ERROR_SUCCESS, 2, 5},
      {{0x28}, ERROR_SUCCESS, -2, 5},
      {{0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFE}, ERROR_SUCCESS, -1073741823, 61},
  };
  for (auto &c : se) {
    h264_bits_t r;
    h264_bits_init(&r, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    int32_t v = 99;
    EXPECT_EQ(h264_read_se(ctx, &r, "x", INT32_MIN, INT32_MAX, &v), c.rc);
    EXPECT_EQ(v, c.value);
  }
  // Range checks: maximum inclusive.
  uint8_t three[] = {0x20};  // ue 3
  h264_bits_t r;
  uint32_t v;
  h264_bits_init(&r, three, 1);
  EXPECT_EQ(h264_read_ue(ctx, &r, "x", 3, &v), ERROR_SUCCESS);
  h264_bits_init(&r, three, 1);
  EXPECT_EQ(h264_read_ue(ctx, &r, "x", 2, &v), ERROR_SYNTAX);
  uint8_t te[] = {0x80};
  h264_bits_init(&r, te, 1);
  EXPECT_EQ(h264_read_te1(&r), 0u);
  EXPECT_EQ(h264_read_te1(&r), 1u);
  delete ctx;
}

}  // namespace
