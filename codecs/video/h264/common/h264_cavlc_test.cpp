// CAVLC blocks written bit by bit from the code tables.

#include "codecs/video/h264/common/h264_cavlc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bits_of(const std::string &text) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    n++;
  }
  return out;
}

TEST(H264Cavlc, Blocks) {
  struct {
    const char *name;
    const char *bits;
    int start, end, max, nc, first;
    error_code rc;
    int total;
    std::vector<int32_t> expect;  // coefficients read through the block pointer
    int used;                     // bits consumed
  } cases[] = {
      {"empty block", "1", 0, 15, 16, 0, 0, ERROR_SUCCESS, 0, std::vector<int32_t>(16, 0), 1},
      // TotalCoeff 1, one trailing one (+1), total_zeros 0.
      // Coefficient 0 of an AC block is not written.
      {"AC block starts at index 1", "01 0 1", 0, 14, 15, 0, 1, ERROR_SUCCESS, 1,
       {77, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4},
      // total_zeros 15 puts the level last.
      {"last position of a luma block", "01 1 000000001", 0, 15, 16, 0, 0, ERROR_SUCCESS, 1,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, 12},
      // TotalCoeff 4 fills the block: no total_zeros is read.
      {"full chroma DC", "0000000 000 1", 0, 3, 4, -1, 0, ERROR_SUCCESS, 4, {1, 1, 1, 1}, 11},
      {"nC 8 fixed-length code", "000001 0 000000001", 0, 15, 16, 8, 0, ERROR_SUCCESS, 1,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16},
      // 16 coefficients cannot fit a 15-coefficient AC block.
      {"TotalCoeff above maxNumCoeff", "0000000000000100", 0, 14, 15, 0, 1, ERROR_SYNTAX, 0, {}, 0},
      {"TotalCoeff above the scan range", "001 00 1", 0, 0, 16, 0, 0, ERROR_SYNTAX, 0, {}, 0},
      // total_zeros 15 would place the level past a 15-coefficient block.
      {"total_zeros past the block", "01 1 000000001", 0, 14, 15, 0, 1, ERROR_SYNTAX, 0, {}, 0},
      {"level_prefix without a one", "000101 00000000000000000000000000000000", 0, 15, 16, 0, 0,
       ERROR_SYNTAX, 0, {}, 0},
      // Two trailing ones, 7 zeros, then a run of 10.
      {"run_before above the zeros left", "001 00 0011 0000001", 0, 15, 16, 0, 0, ERROR_SYNTAX, 0,
       {}, 0},
      // Two trailing ones and 14 zeros: runs_before with more than 6 zeros
      // left, up to the longest code, and past it.
      {"run_before 9 of 14 zeros left", "001 00 000000 000001", 0, 15, 16, 0, 0, ERROR_SUCCESS, 2,
       {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 17},
      {"run_before 14 of 14 zeros left", "001 01 000000 00000000001", 0, 15, 16, 0, 0, ERROR_SUCCESS, 2,
       {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 22},
      {"run_before code longer than any", "001 00 000000 000000000001", 0, 15, 16, 0, 0, ERROR_SYNTAX, 0,
       {}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = bits_of(c.bits);
    data.resize(data.size() + 8, 0);
    h264_bits_t r;
    h264_bits_init(&r, data.data(), static_cast<uint32_t>(data.size()));
    int32_t coeffs[17];
    for (int32_t &v : coeffs) v = 77;
    uint8_t total = 99;
    const int32_t *block = nullptr;
    error_code rc = h264_cavlc_decode_coeffs(&r, c.start, c.end, c.max, c.nc, &total, &block,
                                             coeffs, c.first);
    EXPECT_EQ(rc, c.rc);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(r.pos, 0u);  // the reader stays at the block's start
      continue;
    }
    EXPECT_EQ(total, c.total);
    if (c.used) {
      EXPECT_EQ(r.pos, static_cast<uint64_t>(c.used));
    }
    // Coefficient 0 of an AC block is the caller's, never read through the block.
    for (size_t i = static_cast<size_t>(c.first); i < c.expect.size(); i++) EXPECT_EQ(block[i], c.expect[i]) << i;
    if (c.first) {
      EXPECT_EQ(coeffs[0], 77);
    }
  }
}

// The fast tables give what the plain decoder gives, for every 16-bit
// start of a block under every scan range the decoder uses, and for units
// that end inside the block.
TEST(H264Cavlc, FastTablesMatchThePlainDecoder) {
  struct {
    int start, end, max, first;
    std::vector<int> nc;
  } ranges[] = {
      {0, 15, 16, 0, {0, 1, 2, 3, 4, 7, 8, 16}},  // 4x4 luma, Intra16x16 DC
      {0, 14, 15, 1, {0, 1, 2, 3, 5, 9}},         // AC
      {0, 3, 4, 0, {-1}},                         // chroma DC
      {2, 9, 16, 0, {0, 2}},                      // a shortened range: the plain path
  };
  uint64_t seed = 0x9e3779b97f4a7c15u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int compared = 0;
  for (auto &range : ranges)
    for (int nc : range.nc)
      for (uint32_t head = 0; head < 65536; head++) {
        uint8_t data[10];
        uint64_t tail = next();
        data[0] = static_cast<uint8_t>(head >> 8);
        data[1] = static_cast<uint8_t>(head);
        memcpy(data + 2, &tail, 8);
        // Every 64th unit ends after its first or second byte.
        uint32_t size = head % 64 == 0 ? 1 + (head >> 6) % 2 : sizeof data;
        h264_bits_t fast_reader, plain_reader;
        h264_bits_init(&fast_reader, data, size);
        h264_bits_init(&plain_reader, data, size);
        int32_t fast_coeffs[17], plain_coeffs[17];
        uint8_t fast_total = 99, plain_total = 99;
        const int32_t *fast_block = nullptr, *plain_block = nullptr;
        error_code fast_rc = h264_cavlc_decode_coeffs(&fast_reader, range.start, range.end, range.max, nc,
                                                      &fast_total, &fast_block, fast_coeffs, range.first);
        error_code plain_rc = h264_cavlc_decode_coeffs_plain(&plain_reader, range.start, range.end, range.max,
                                                             nc, &plain_total, &plain_block, plain_coeffs,
                                                             range.first);
        ASSERT_EQ(fast_rc, plain_rc) << "nc " << nc << " head " << head;
        ASSERT_EQ(fast_reader.pos, plain_reader.pos) << "nc " << nc << " head " << head;
        ASSERT_EQ(fast_reader.overrun, plain_reader.overrun) << "nc " << nc << " head " << head;
        if (plain_rc != ERROR_SUCCESS) continue;
        ASSERT_EQ(fast_total, plain_total);
        for (int i = range.first; i < range.first + range.max; i++)
          ASSERT_EQ(fast_block[i], plain_block[i]) << "nc " << nc << " head " << head << " at " << i;
        compared++;
      }
  EXPECT_GT(compared, 500000);
}

// Levels that grow the suffix length: 3 coefficients, no trailing ones.
TEST(H264Cavlc, LevelEscapes) {
  // coeff_token TotalCoeff 3, TrailingOnes 0 (nC 0): 0000 0011 1.
  // Level 1: prefix 14 with suffix length 0 takes a 4-bit suffix:
  //   levelCode 14 + 5 + 2 = 21 -> -11; suffix length becomes 1, then 2.
  // Level 2: prefix 1, suffix length 2 -> levelCode 4 + 2 = 6 -> 4.
  // Level 3: prefix 0, suffix 01 -> levelCode 1 -> -1.
  // total_zeros 0 for TotalCoeff 3: 0101.
  std::vector<uint8_t> data = bits_of("000000111 00000000000000 1 0101 01 10 1 01 0101");
  data.resize(data.size() + 8, 0);
  h264_bits_t r;
  h264_bits_init(&r, data.data(), static_cast<uint32_t>(data.size()));
  int32_t coeffs[16];
  uint8_t total = 0;
  const int32_t *block = nullptr;
  ASSERT_EQ(h264_cavlc_decode_coeffs(&r, 0, 15, 16, 0, &total, &block, coeffs, 0), ERROR_SUCCESS);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(block[0], -1);
  EXPECT_EQ(block[1], 4);
  EXPECT_EQ(block[2], -11);
}

}  // namespace
