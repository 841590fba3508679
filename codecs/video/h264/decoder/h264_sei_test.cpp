// SEI units read message by message: the size bytes, several messages in
// one unit, truncated and short payloads, and the frame-check record.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/decoder/h264_sei.h"
#include "tests/support/log_capture.h"

namespace {

typedef std::vector<uint8_t> bytes;

const uint8_t kForeign[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kRecord[8] = {0x34, 0x12, 0x07, 0x00, 0x78, 0x56, 0x34, 0x12};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes foreign(size_t extra) {
  bytes b(kForeign, kForeign + 16);
  b.resize(16 + extra, 0xAB);
  return b;
}
bytes ours() { return cat({bytes(h264_quorvane_frame_check_sei_uuid, h264_quorvane_frame_check_sei_uuid + 16),
                           bytes(kRecord, kRecord + 8)}); }

struct sei_case {
  const char *name;
  bytes rbsp;           // after the NAL header
  error_code result;
  const char *log;      // a line that must appear, or none
  int records;          // frame-check records queued
  bool overrun = false;  // the reader went past the unit (it reads zeros there)
};

struct context_deleter {
  void operator()(h264_decode_context_t *c) const {
    h264_decode_context_deinit(c);
    delete c;
  }
};
using context_ptr = std::unique_ptr<h264_decode_context_t, context_deleter>;

context_ptr make_context(int frame_check_sei) {
  context_ptr ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  ctx->frame_check_sei = frame_check_sei;
  return ctx;
}

int queued(const h264_decode_context_t *ctx) {
  int n = 0;
  for (bool p : ctx->frame_check.pending) n += p;
  return n;
}

TEST(H264Sei, MessagesAsTheSizeBytesSay) {
  const bytes stop = {0x80};
  const sei_case cases[] = {
      {"buffering period", cat({{0, 1, 0x42}, stop}), ERROR_SYNTAX,
       "unsupported SEI payload found: 0", 0},
      {"type 255+5 is 260", cat({{0xFF, 0x05, 0x00}, stop}), ERROR_SYNTAX,
       "unsupported SEI payload found: 260", 0},
      {"size 255+255+2 is 512", cat({{5, 0xFF, 0xFF, 0x02}, foreign(496), stop}), ERROR_SUCCESS,
       "size=496", 0},
      {"size 300 then the frame check", cat({{5, 0xFF, 45}, foreign(284), {5, 24}, ours(), stop}),
       ERROR_SUCCESS, "size=284", 1},
      {"foreign 20 skips 4, then the frame check", cat({{5, 20}, foreign(4), {5, 24}, ours(), stop}),
       ERROR_SUCCESS, "size=4", 1},
      {"foreign 16 skips nothing", cat({{5, 16}, foreign(0), stop}), ERROR_SUCCESS, "size=0", 0},
      {"frame check with the stop bit", cat({{5, 24}, ours(), stop}), ERROR_SUCCESS, nullptr, 1},
      {"frame check without trailing bits", cat({{5, 24}, ours()}), ERROR_SUCCESS, nullptr, 1},
      {"two frame checks", cat({{5, 24}, ours(), {5, 24}, ours(), stop}), ERROR_SUCCESS, nullptr, 2},
      {"frame check of 25 bytes", cat({{5, 25}, ours(), {0}, stop}), ERROR_SYNTAX,
       "frame check SEI message incorrect length (25 != 24)", 0},
      {"truncated payload", cat({{5, 24}, bytes(kForeign, kForeign + 10), stop}),
       ERROR_SYNTAX, "SEI message too long (192 > 88)", 0},
      {"size bytes cut off", {5, 0xFF}, ERROR_SYNTAX, "SEI message too long (2040 > 0)", 0, true},
      {"user data shorter than its UUID", cat({{5, 8}, bytes(8, 0x11), stop}), ERROR_SYNTAX,
       "too short for its UUID (8 < 16)", 0},
      {"unsupported type stops the unit", cat({{1, 1, 0x00}, {5, 24}, ours(), stop}), ERROR_SYNTAX,
       "unsupported SEI payload found: 1", 0},
  };
  for (const sei_case &c : cases) {
    SCOPED_TRACE(c.name);
    context_ptr ctx = make_context(3);
    log_capture logs(DEBUG_LEVEL_INFO);
    bytes unit = cat({{0x06}, c.rbsp});
    h264_bits_t reader;
    h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
    h264_skip_bits(&reader, 8);
    EXPECT_EQ(h264_read_sei_rbsp(&reader, ctx.get()), c.result);
    if (c.log) {
      EXPECT_TRUE(logs.has(c.log));
    }
    EXPECT_EQ(queued(ctx.get()), c.records);
    EXPECT_EQ(reader.overrun, c.overrun);
    if (c.records) {
      const frame_check_record_t &r = ctx->frame_check.records[0];
      EXPECT_EQ(r.frame_num, 0x1234);
      EXPECT_EQ(r.line, 7);
      EXPECT_EQ(r.check, 0x12345678u);
    }
  }
}

TEST(H264Sei, FrameCheckOffConsumesTheRecordSilently) {
  context_ptr ctx = make_context(0);
  log_capture logs(DEBUG_LEVEL_TRACE);
  bytes unit = cat({{0x06, 5, 24}, ours(), {5, 16}, foreign(0), {0x80}});
  h264_bits_t reader;
  h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
  h264_skip_bits(&reader, 8);
  EXPECT_EQ(h264_read_sei_rbsp(&reader, ctx.get()), ERROR_SUCCESS);
  EXPECT_EQ(queued(ctx.get()), 0);
  EXPECT_TRUE(logs.has("size=0"));  // the message behind it was read
}

// Through the NAL dispatcher an SEI never fails the unit or the picture.
TEST(H264Sei, BadSeiNeitherFailsTheUnitNorCounts) {
  context_ptr ctx = make_context(3);
  bytes unit = {0x06, 0xFF, 0x05, 0x00, 0x80};
  h264_bits_t reader;
  h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
  int new_picture = 0;
  EXPECT_EQ(h264_read_nal_unit(&reader, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture, 0, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(ctx->decode_errors, 0u);
  EXPECT_EQ(ctx->syntax_errors, 0u);
}

}  // namespace
