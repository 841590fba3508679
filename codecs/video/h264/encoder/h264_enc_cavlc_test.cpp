// The CAVLC writer against the decoder's CAVLC reader, and the bit patterns
// of a few blocks worked out by hand.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/encoder/h264_enc_cavlc.h"
#include "tests/support/h264/h264_bit_sink.h"

namespace {

std::string bit_text(h264_bit_sink &sink) {
  std::vector<uint8_t> data = sink.bytes();
  std::string out;
  for (uint64_t i = 0; i < sink.bits(); i++) out += (data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return out;
}

int nonzero(const int32_t *c, int n) {
  int count = 0;
  for (int i = 0; i < n; i++) count += c[i] != 0;
  return count;
}

TEST(H264EncCavlc, HandWorkedBlocks) {
  struct {
    const char *name;
    int nc, max;
    std::vector<int32_t> coeffs;
    const char *bits;
  } cases[] = {
      // coeff_token (1, 1) at nC 0 is 01, sign 1, total_zeros 0 is 1.
      {"single -1 at 0", 0, 16, {-1}, "0111"},
      // token (3 ones, total 4) 000011, signs 000, level +2 at suffixLength 0:
      // levelCode 2, prefix 001; total_zeros 0 for 4 coefficients is 00011.
      {"+2 after three ones", 0, 16, {2, 1, 1, 1}, "000011" "000" "001" "00011"},
      // 3000 becomes 2048: prefix 15 and the 12-bit suffix 4064.
      {"escape substitution", 0, 16, {3000, 1, 1, 1}, "000011" "000" "0000000000000001" "111111100000" "00011"},
      // nC 12 uses the fixed 6-bit column: (4 - 1) << 2 | 3.
      {"fixed column", 12, 16, {2, 1, 1, 1}, "001111" "000" "001" "00011"},
      // Chroma DC at nC -1: token (1, 1) is 1, total_zeros 2 of one is 001.
      {"chroma DC", -1, 4, {0, 0, -1}, "1" "1" "001"},
      {"empty chroma DC", -1, 4, {}, "01"},
      {"empty at nC 8", 8, 16, {}, "000011"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> coeffs(16, 0);
    for (size_t i = 0; i < c.coeffs.size(); i++) coeffs[i] = c.coeffs[i];
    h264_bit_sink sink;
    h264_cavlc_encode_coeffs(&sink.bs, 0, c.max - 1, c.max, nonzero(coeffs.data(), c.max), c.nc, coeffs.data());
    EXPECT_EQ(bit_text(sink), c.bits);
  }
}

// Random blocks of every kind, with levels up to the quantiser's limit of
// 2048, read back exactly.
TEST(H264EncCavlc, RandomBlocksReadBackThroughTheParser) {
  struct kind {
    const char *name;
    int max, first;  // the decoder's AC blocks start at coefficient 1
    std::vector<int> ncs;
  } kinds[] = {
      {"4x4", 16, 0, {0, 1, 2, 3, 4, 7, 8, 12, 16}},
      {"AC", 15, 1, {0, 2, 5, 9}},
      {"chroma DC", 4, 0, {-1}},
  };
  std::mt19937 rng(4711);
  for (auto &k : kinds) {
    SCOPED_TRACE(k.name);
    for (int nc : k.ncs) {
      for (int round = 0; round < 400; round++) {
        int32_t block[16] = {};
        int wanted = static_cast<int>(rng() % (k.max + 1));
        for (int i = 0; i < wanted; i++) {
          int pos = k.first + static_cast<int>(rng() % k.max);
          uint32_t pick = rng() % 10;
          int32_t mag = pick < 5 ? 1 : pick < 8 ? 1 + static_cast<int32_t>(rng() % 20)
                                   : pick < 9 ? 1 + static_cast<int32_t>(rng() % 2048) : 2048;
          block[pos] = rng() % 2 ? mag : -mag;
        }
        const int32_t *coeffs = block + k.first;
        int total = nonzero(coeffs, k.max);
        h264_bit_sink sink;
        h264_cavlc_encode_coeffs(&sink.bs, 0, k.max - 1, k.max, total, nc, coeffs);
        std::vector<uint8_t> data = sink.bytes();
        data.resize(data.size() + 8, 0);
        h264_bits_t r;
        h264_bits_init(&r, data.data(), static_cast<uint32_t>(data.size()));
        int32_t out[17];
        uint8_t got_total = 99;
        const int32_t *got = nullptr;
        ASSERT_EQ(h264_cavlc_decode_coeffs(&r, 0, k.max - 1, k.max, nc, &got_total, &got, out, k.first),
                  ERROR_SUCCESS);
        ASSERT_EQ(got_total, total);
        EXPECT_EQ(r.pos, sink.bits());
        for (int i = 0; i < k.max; i++) ASSERT_EQ(got[k.first + i], coeffs[i]) << "nc " << nc << " at " << i;
      }
    }
  }
}

}  // namespace
