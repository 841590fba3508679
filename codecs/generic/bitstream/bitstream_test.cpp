#include "codecs/generic/bitstream/bitstream.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace {

struct aligned_buffer {
  alignas(16) uint8_t bytes[4096 + 16] = {};
};

TEST(Bitstream, ReaderVectors) {
  aligned_buffer buf;
  const uint8_t data[] = {0xA5, 0x0F, 0xF0, 0x00};
  memcpy(buf.bytes, data, 4);
  bitstream_t bs;
  bitstream_from_mem(&bs, buf.bytes, 4);
  EXPECT_EQ(bitstream_read_bits_nz(&bs, 4), 10u);
  EXPECT_EQ(bitstream_read_bits_nz(&bs, 12), 0x50Fu);
  bitstream_align_to_byte(&bs);
  EXPECT_EQ(bs.bit_pos, 16u);
  EXPECT_EQ(bitstream_read_bits_nz(&bs, 8), 0xF0u);

  buf.bytes[4] = 0x11;
  buf.bytes[5] = 0x22;
  bitstream_from_mem(&bs, buf.bytes + 5, 3);
  EXPECT_EQ(bitstream_read_bits_nz(&bs, 8), 0x22u);
}

TEST(Bitstream, WriterVectors) {
  aligned_buffer buf;
  bitstream_t bs;
  bitstream_from_mem(&bs, buf.bytes, sizeof(buf.bytes));
  bitstream_write_bits(&bs, 5, 3);
  bitstream_write_byte_align(&bs);
  EXPECT_TRUE(bitstream_is_write_byte_aligned(&bs));
  bitstream_flush(&bs);
  EXPECT_EQ(buf.bytes[0], 0xA0);
  EXPECT_EQ(bs.free_bits, 24);

  bitstream_from_mem(&bs, buf.bytes, sizeof(buf.bytes));
  bitstream_write_bits(&bs, 0xABCDE, 20);
  bitstream_write_bits(&bs, 0x12345, 20);
  EXPECT_EQ(bs.ptr, bs.begin + 1);
  EXPECT_EQ(bitstream_read_written(&bs, 24), 0xE12345u);
  EXPECT_EQ(bitstream_read_written(&bs, 32), 0xCDE12345u);

  // Taking back the current word's bits, then more than was written.
  bitstream_rewind_bits_w(&bs, 8);
  EXPECT_EQ(bs.free_bits, 32);
  EXPECT_EQ(bitstream_read_written(&bs, 12), 0x123u);
  bitstream_rewind_bits_w(&bs, 1000);
  EXPECT_EQ(bs.ptr, bs.begin);
  EXPECT_EQ(bs.free_bits, 32);
  EXPECT_EQ(bs.pending, 0u);
}

TEST(Bitstream, TableDecoding) {
  // Two-level table: first 2 bits; 0x2FFF is a leaf of 2 bits, value -1.
  const uint16_t table[] = {0x2FFF, 0x1005, 0x1005, 0x8000 | 0x1000 | 4, 0x1007, 0x1009};
  aligned_buffer buf;
  buf.bytes[0] = 0x00;
  bitstream_t bs;
  bitstream_from_mem(&bs, buf.bytes, 8);
  EXPECT_EQ(bitstream_decode_vlc(&bs, table, 2), -1);
  EXPECT_EQ(bs.bit_pos, 2u);
  buf.bytes[0] = 0xE0;  // 11 then 1: link, then leaf 9
  bitstream_from_mem(&bs, buf.bytes, 8);
  EXPECT_EQ(bitstream_decode_vlc(&bs, table, 2), 9);
  EXPECT_EQ(bs.bit_pos, 3u);

  const vlc_code_t codes[] = {{1, 1}, {1, 2}, {1, 3}, {0, 3}, {0, -1}};
  buf.bytes[0] = 0x53;  // 01 01 001 1
  bitstream_from_mem(&bs, buf.bytes, 1);
  EXPECT_EQ(bitstream_read_vlc(&bs, codes), 1u);
  EXPECT_EQ(bitstream_read_vlc(&bs, codes), 1u);
  EXPECT_EQ(bitstream_read_vlc(&bs, codes), 2u);
  EXPECT_EQ(bitstream_read_vlc(&bs, codes), 0u);
  // The buffer is used up: no read past its end.
  EXPECT_EQ(bitstream_read_vlc(&bs, codes), 0xFFFFFFFFu);
  const vlc_code_t no_match[] = {{1, 1}, {1, 2}, {0, -1}};
  buf.bytes[0] = 0x00;
  bitstream_from_mem(&bs, buf.bytes, 8);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bitstream_read_vlc(&bs, no_match), 0xFFFFFFFFu);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR READING VLC\nprint_binary int 0 binary 00\n"),
            std::string::npos);
}

// An independent writer and reader on Python integers.
const char *kOracle = R"(
import sys
for line in sys.argv[1:]:
    fields, blob, widths = line.split('|')
    acc = 0; n = 0
    for f in fields.split(','):
        w, v = f.split(':'); w = int(w); v = int(v)
        acc = (acc << w) | v; n += w
    pad = (-n) % 8
    out = (acc << pad).to_bytes((n + pad) // 8, 'big').hex() if n else ''
    data = int(blob, 16); total = len(blob) * 4; pos = 0; vals = []
    for w in widths.split(','):
        w = int(w)
        vals.append(str((data >> (total - pos - w)) & ((1 << w) - 1))); pos += w
    print(out + '|' + ','.join(vals))
)";

TEST(Bitstream, MatchesPythonOracleBothWays) {
  std::mt19937 rng(11);
  struct seq {
    std::vector<std::pair<uint32_t, uint32_t>> fields;
    std::vector<uint8_t> blob;
    std::vector<uint32_t> widths;
    uint32_t offset;
  };
  std::vector<seq> seqs(40);
  std::vector<std::string> args;
  for (auto &s : seqs) {
    int count = 1 + static_cast<int>(rng() % 120);
    std::ostringstream line;
    for (int i = 0; i < count; i++) {
      uint32_t w = 1 + rng() % 31;
      uint32_t v = static_cast<uint32_t>(rng()) & bitstream_mask_(w);
      s.fields.push_back({w, v});
      line << (i ? "," : "") << w << ":" << v;
    }
    s.blob.resize(64 + rng() % 200);
    for (auto &b : s.blob) b = static_cast<uint8_t>(rng());
    line << "|";
    for (uint8_t b : s.blob) line << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    line << "|";
    uint32_t bits = 0;
    s.offset = rng() % 4;
    for (int i = 0; bits + 32 < 8 * (s.blob.size() - 0); i++) {
      uint32_t w = 1 + rng() % 32;
      if (bits + w > 8 * s.blob.size()) break;
      s.widths.push_back(w);
      bits += w;
      line << (i ? "," : "") << w;
    }
    args.push_back(line.str());
  }
  std::string out = python_output(kOracle, args);
  ASSERT_FALSE(out.empty());
  std::istringstream lines(out);
  for (auto &s : seqs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::string expect_hex = line.substr(0, line.find('|'));
    std::string values = line.substr(line.find('|') + 1);

    // Writing matches Python's bytes, and reads back through our reader.
    aligned_buffer buf;
    bitstream_t w;
    bitstream_from_mem(&w, buf.bytes, sizeof(buf.bytes));
    for (auto [width, value] : s.fields) bitstream_write_bits(&w, value, static_cast<int32_t>(width));
    bitstream_write_byte_align(&w);
    bitstream_flush(&w);
    size_t bytes = bitstream_bits_written(&w) / 8;
    std::string hex;
    for (size_t i = 0; i < bytes; i++) {
      hex += "0123456789abcdef"[buf.bytes[i] >> 4];
      hex += "0123456789abcdef"[buf.bytes[i] & 15];
    }
    ASSERT_EQ(hex, expect_hex);

    // Reading Python's view of the random blob from an unaligned start.
    aligned_buffer rb;
    memcpy(rb.bytes + s.offset, s.blob.data(), s.blob.size());
    bitstream_t r;
    bitstream_from_mem(&r, rb.bytes + s.offset, s.blob.size());
    std::istringstream vs(values);
    std::string v;
    for (uint32_t width : s.widths) {
      ASSERT_TRUE(std::getline(vs, v, ','));
      ASSERT_EQ(bitstream_read_bits_nz(&r, width), static_cast<uint32_t>(std::stoul(v)));
    }
  }
}

// Random writes and rewinds against a plain bit vector.
TEST(Bitstream, RewindMatchesModel) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; round++) {
    aligned_buffer buf;
    bitstream_t w;
    bitstream_from_mem(&w, buf.bytes, sizeof(buf.bytes));
    std::vector<int> model;
    for (int step = 0; step < 60; step++) {
      if (rng() % 3 == 0 && !model.empty()) {
        uint32_t n = rng() % (model.size() + 40);
        bitstream_rewind_bits_w(&w, n);
        model.resize(n >= model.size() ? 0 : model.size() - n);
      } else {
        uint32_t width = 1 + rng() % 31;
        uint32_t value = static_cast<uint32_t>(rng()) & bitstream_mask_(width);
        bitstream_write_bits(&w, value, static_cast<int32_t>(width));
        for (int b = static_cast<int>(width) - 1; b >= 0; b--) model.push_back((value >> b) & 1);
      }
      ASSERT_EQ(bitstream_bits_written(&w), model.size());
      uint32_t look = static_cast<uint32_t>(std::min<size_t>(model.size(), 32));
      uint32_t expect = 0;
      for (size_t i = model.size() - look; i < model.size(); i++) expect = (expect << 1) | model[i];
      if (look == 0) continue;
      ASSERT_EQ(bitstream_read_written(&w, look), expect);
    }
    bitstream_flush(&w);
    for (size_t i = 0; i < model.size(); i++)
      ASSERT_EQ((buf.bytes[i / 8] >> (7 - i % 8)) & 1, model[i]) << round << " bit " << i;
  }
}

}  // namespace
