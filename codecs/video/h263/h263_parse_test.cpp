#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codecs/video/h263/h263_decoder.h"
#include "codecs/video/h263/h263_write.h"
#include "tests/support/log_capture.h"

namespace {

struct bit_builder {
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      bits++;
    }
  }
};

struct parser {
  std::unique_ptr<h263_decode_context_t> ctx{new h263_decode_context_t()};
  std::vector<h263_mb_t> mbs = std::vector<h263_mb_t>(9216);
  parser() {
    ctx->max_width = 2048;
    ctx->max_height = 1152;
    start();
  }
  void start() {
    ctx->mbs = mbs.data();
    h263_decode_frame_reset(ctx.get(), &ctx->frame, 0);
  }
  // Results of each GOB layer call until the data run out or one fails.
  std::vector<int> run(const std::vector<uint8_t> &data, uint32_t end_bit) {
    h263_bits_t b;
    h263_bits_init(&b, data.data(), 0, end_bit);
    std::vector<int> out;
    while (h263_bits_left(&b) >= 8) {
      int rc = h263_decode_gob_layer(ctx.get(), &b, &ctx->frame);
      out.push_back(rc);
      if (rc) break;
    }
    return out;
  }
};

// A QCIF picture from the writers: intra, then inter with mixed macroblocks.
std::vector<uint8_t> write_picture(const h263_write_picture_t &pic, std::vector<h263_mb_t> &mbs,
                                   bool gob_headers, uint64_t *bits) {
  std::vector<uint8_t> buffer(1 << 16);
  bitstream_t w;
  bitstream_from_mem(&w, buffer.data(), buffer.size());
  h263_encode_picture_header(&w, &pic);
  const int columns = (pic.width + 15) / 16;
  for (size_t i = 0; i < mbs.size(); i++) {
    if (i && i % columns == 0) h263_encode_gob_header(&w, &pic, static_cast<int>(i / columns), pic.pquant, gob_headers);
    EXPECT_EQ(h263_encode_mb_layer(&w, &pic, &mbs[i]), 0);
  }
  *bits = bitstream_bits_written(&w);
  bitstream_write_byte_align(&w);
  bitstream_flush(&w);
  buffer.resize((*bits + 7) / 8 + 8);
  return buffer;
}

std::vector<h263_mb_t> random_mbs(int count, bool inter, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<h263_mb_t> mbs(static_cast<size_t>(count));
  for (auto &mb : mbs) {
    mb = h263_mb_t{};
    int kind = inter ? static_cast<int>(rng() % 3) : 1;
    mb.type = kind == 0 ? H263_MB_NOT_CODED : kind == 1 ? H263_MB_INTRA : H263_MB_INTER;
    if (mb.type == H263_MB_NOT_CODED) continue;
    mb.intradc = mb.type == H263_MB_INTRA;
    for (int k = 0; k < 6; k++) {
      mb.dc[k] = static_cast<int16_t>(8 * (1 + rng() % 254));
      int count_k = static_cast<int>(rng() % 5) == 0 ? 0 : static_cast<int>(rng() % (mb.intradc ? 63 : 64)) + 1;
      for (int i = 0; i < count_k; i++) {
        int r = static_cast<int>(rng() % 10);
        mb.levels[k][i] = static_cast<int16_t>(r < 5 ? 0 : r < 8 ? 1 - 2 * static_cast<int>(rng() % 2) : static_cast<int>(rng() % 255) - 127);
      }
      if (count_k) mb.levels[k][count_k - 1] = 3;
      mb.counts[k] = count_k;
    }
    if (mb.type == H263_MB_INTER) {
      mb.mvd[0] = static_cast<int>(rng() % 64) - 32;
      mb.mvd[4] = static_cast<int>(rng() % 64) - 32;
    }
  }
  return mbs;
}

TEST(H263Parse, WrittenPicturesParseBackToTheSameMacroblocks) {
  for (bool inter : {false, true})
    for (bool headers : {false, true}) {
      h263_write_picture_t pic{0, 2, 176, 144, inter ? 1 : 0, 9};
      std::vector<h263_mb_t> mbs = random_mbs(99, inter, inter * 2 + headers);
      uint64_t bits = 0;
      std::vector<uint8_t> data = write_picture(pic, mbs, headers, &bits);
      parser p;
      std::vector<int> results = p.run(data, static_cast<uint32_t>(bits));
      ASSERT_EQ(results, std::vector<int>(9, 0)) << inter << headers;
      EXPECT_EQ(p.ctx->frame.gobs, 9);
      EXPECT_EQ(p.ctx->frame.gob[4].header, headers ? 1 : 0);
      for (int i = 0; i < 99; i++) {
        const h263_mb_t &a = mbs[static_cast<size_t>(i)], &b = p.mbs[static_cast<size_t>(i)];
        ASSERT_EQ(b.type, a.type) << i;
        EXPECT_EQ(b.column, i % 11);
        if (a.type == H263_MB_NOT_CODED) continue;
        EXPECT_EQ(b.quantiser, 9);
        EXPECT_EQ(b.mvd[0], a.mvd[0]) << i;
        EXPECT_EQ(b.mvd[4], a.mvd[4]) << i;
        for (int k = 0; k < 6; k++) {
          if (a.intradc) {
            EXPECT_EQ(b.dc[k], a.dc[k]);
          }
          ASSERT_EQ(b.counts[k], a.counts[k]) << i << " block " << k;
          for (int j = 0; j < a.counts[k]; j++) ASSERT_EQ(b.levels[k][j], a.levels[k][j]);
        }
      }
    }
}

// Picture headers built bit by bit: field values, then what the parser says.
struct header_case {
  const char *what;
  std::vector<std::pair<uint32_t, int>> fields;
  int result;
  const char *message;
};

std::vector<std::pair<uint32_t, int>> plus(uint32_t format, uint32_t opptype_flags, uint32_t type,
                                           std::vector<std::pair<uint32_t, int>> tail) {
  std::vector<std::pair<uint32_t, int>> f = {{0x20, 22}, {0, 8}, {0x87, 8}, {1, 3},
                                             {format << 15 | opptype_flags | 8, 18}, {type << 6 | 1, 9}, {0, 1}};
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

TEST(H263Parse, PictureLayerRefusesWhatItDoesNotDecode) {
  const std::vector<header_case> cases = {
      {"PEI set", {{0x20, 22}, {0, 8}, {0x82, 8}, {0, 5}, {5, 5}, {0, 1}, {1, 1}, {0, 8}}, 1,
       "PSUPP annex L (supplemental enhancement information) [00]"},
      {"annex D", {{0x20, 22}, {0, 8}, {0x82, 8}, {0x08, 5}, {5, 5}, {0, 2}}, 1, "PTYPE annex D"},
      {"annex G", {{0x20, 22}, {0, 8}, {0x82, 8}, {0x11, 5}, {5, 5}, {0, 2}}, 1, "PTYPE annex G"},
      {"forbidden format", {{0x20, 22}, {0, 8}, {0x80, 8}, {0, 8}}, 1, "PTYPE source format forbidden [0]"},
      {"H.261 bit", {{0x20, 22}, {0, 8}, {0xC2, 8}, {0, 8}}, 1, "PTYPE not not H.261 bit set [c2]"},
      {"custom PCF", plus(2, 1u << 14, 1, {}), 1, "OPPTYPE custom picture clock frequency."},
      {"UMV", plus(2, 1u << 13, 1, {}), 1, "OPPTYPE annex D (unrestricted motion vectors)."},
      {"AIC", plus(2, 1u << 10, 1, {}), 1, "OPPTYPE annex I (advanced intra coding)."},
      {"deblocking", plus(2, 1u << 9, 1, {}), 1, "OPPTYPE annex J (deblocking filter)."},
      {"slices", plus(2, 1u << 8, 1, {}), 1, "OPPTYPE annex K (slice structure)."},
      {"alternative inter VLC", plus(2, 1u << 5, 1, {}), 1, "OPPTYPE annex S (alternative inter VLC)."},
      {"modified quantisation", plus(2, 1u << 4, 1, {}), 1, "OPPTYPE annex T (modified quantisation)."},
      {"B picture", plus(2, 0, 2, {}), 1, "Frame type 2."},
      {"bad CPFMT height", plus(6, 0, 0, {{1u << 19 | 87u << 10 | 1u << 9 | 0, 23}}), 1,
       "CPFMT picture height indication invalid [0]"},
      {"too large", {{0x20, 22}, {0, 8}, {0x85, 8}, {0, 5}, {5, 5}, {0, 2}}, 1,
       "Frame size 1408x1152 exceeds configured maximum size 704x576."},
  };
  for (const auto &c : cases) {
    parser p;
    p.ctx->max_width = 704;
    p.ctx->max_height = 576;
    log_capture log(DEBUG_LEVEL_WARNING);
    bit_builder b;
    for (auto [v, n] : c.fields) b.put(v, n);
    b.put(0, 32);
    EXPECT_EQ(p.run(b.bytes, b.bits), std::vector<int>{c.result}) << c.what;
    EXPECT_TRUE(log.has(c.message)) << c.what;
    EXPECT_TRUE(log.has("Bitstream decode failed at picture layer")) << c.what;
    EXPECT_EQ(p.ctx->decode_errors, 1u) << c.what;
  }
}

TEST(H263Parse, PlusHeaderWithoutUfepNeedsAnEarlierFormat) {
  parser p;
  log_capture log(DEBUG_LEVEL_WARNING);
  bit_builder b;
  for (auto [v, n] : std::vector<std::pair<uint32_t, int>>{{0x20, 22}, {0, 8}, {0x87, 8}, {0, 3}, {1 << 6 | 1, 9}, {0, 1}, {5, 5}, {0, 1}})
    b.put(v, n);
  b.put(0, 32);
  EXPECT_EQ(p.run(b.bytes, b.bits), std::vector<int>{1});
  EXPECT_TRUE(log.has("PTYPE2: interpreting bad source format 0."));
}

TEST(H263Parse, CustomHeightsPickRowsPerGob) {
  struct {
    int height, rows_per_gob, gobs;
  } cases[] = {{400, 1, 25}, {404, 2, 13}, {360, 1, 23}, {800, 2, 25}, {804, 4, 13}};
  for (auto c : cases) {
    parser p;
    h263_write_picture_t pic{1, 6, 640, c.height, 0, 5};
    std::vector<h263_mb_t> none;
    uint64_t bits = 0;
    std::vector<uint8_t> data = write_picture(pic, none, false, &bits);
    h263_bits_t b;
    h263_bits_init(&b, data.data(), 0, static_cast<uint32_t>(bits));
    // The header parses; the macroblocks of GOB 0 then run past the data.
    EXPECT_EQ(h263_decode_gob_layer(p.ctx.get(), &b, &p.ctx->frame), ERROR_SYNTAX);
    EXPECT_EQ(p.ctx->frame.rows_per_gob, c.rows_per_gob) << c.height;
    EXPECT_EQ(p.ctx->frame.gobs, c.gobs) << c.height;
    EXPECT_EQ(p.ctx->frame.width, 640);
    EXPECT_EQ(p.ctx->format.source_format, 6u);
  }
}

TEST(H263Parse, StuffingBeforeAGobIsLimitedTo15Bits) {
  for (int stuffing : {15, 16}) {
    h263_write_picture_t pic{0, 2, 176, 144, 0, 9};
    std::vector<h263_mb_t> mbs = random_mbs(11, false, 7);
    uint64_t bits = 0;
    std::vector<uint8_t> first = write_picture(pic, mbs, false, &bits);
    bit_builder b;
    for (uint64_t i = 0; i < bits; i++) b.put((first[i / 8] >> (7 - i % 8)) & 1, 1);
    b.put(0, stuffing);
    b.put(1, 17);
    b.put(1, 5);
    b.put(0, 2);
    b.put(9, 5);
    for (int i = 0; i < 11; i++) b.put(0x80 | 0x7F, 8);  // not parsed: only the header matters
    parser p;
    log_capture log(DEBUG_LEVEL_WARNING);
    std::vector<int> results = p.run(b.bytes, b.bits);
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results[0], 0);
    if (stuffing == 15) {
      EXPECT_EQ(p.ctx->frame.last_gn, 1);
      EXPECT_EQ(p.ctx->frame.gob[1].header, 1);
    } else {
      EXPECT_EQ(results[1], ERROR_SYNTAX);
      EXPECT_TRUE(log.has("GOB layer has more than 14 zero bits padding."));
    }
  }
}

TEST(H263Parse, TruncatedGobIsASyntaxErrorNotARead) {
  h263_write_picture_t pic{0, 2, 176, 144, 0, 9};
  std::vector<h263_mb_t> mbs = random_mbs(99, false, 3);
  uint64_t bits = 0;
  std::vector<uint8_t> data = write_picture(pic, mbs, false, &bits);
  for (uint32_t cut : {60u, 200u, 1001u, static_cast<uint32_t>(bits / 2)}) {
    std::vector<uint8_t> exact(data.begin(), data.begin() + (cut + 7) / 8);
    parser p;
    std::vector<int> results = p.run(exact, cut);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), ERROR_SYNTAX) << cut;
    EXPECT_GE(p.ctx->syntax_errors, 1u);
  }
}

}  // namespace
