// The encoder's syntax writer against the decoder's reader: Exp-Golomb
// codes, SEI units and emulation prevention.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/decoder/h264_golomb.h"
#include "tests/support/h264/h264_bit_sink.h"
#include "tests/support/h264/h264_test_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST(H264EncBits, ExpGolombCodesReadBackThroughTheParser) {
  const uint32_t ue_values[] = {0, 1, 2, 3, 6, 7, 254, 255, 65534, 65535, (1u << 30) - 1, 0x7FFFFFFEu};
  const int32_t se_values[] = {0, 1, -1, 2, -2, 127, -128, 32767, -32768, 0x3FFFFFFF, -0x3FFFFFFF};
  h264_bit_sink sink;
  for (uint32_t v : ue_values) h264_write_ue(&sink.bs, v);
  for (int32_t v : se_values) h264_write_se(&sink.bs, v);
  for (uint32_t v : {0u, 1u}) h264_write_te(&sink.bs, v, 1);
  h264_write_te(&sink.bs, 5, 7);
  bytes data = sink.bytes();
  h264_test_decoder d;
  h264_bits_t r;
  h264_bits_init(&r, data.data(), static_cast<uint32_t>(data.size()));
  for (uint32_t v : ue_values) {
    uint32_t got;
    ASSERT_EQ(h264_read_ue(d.ctx.get(), &r, "ue", UINT32_MAX, &got), ERROR_SUCCESS);
    EXPECT_EQ(got, v);
  }
  for (int32_t v : se_values) {
    int32_t got;
    ASSERT_EQ(h264_read_se(d.ctx.get(), &r, "se", INT32_MIN, INT32_MAX, &got), ERROR_SUCCESS);
    EXPECT_EQ(got, v);
  }
  EXPECT_EQ(h264_read_te1(&r), 0u);
  EXPECT_EQ(h264_read_te1(&r), 1u);
  uint32_t got;
  ASSERT_EQ(h264_read_ue(d.ctx.get(), &r, "te", 7, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(r.pos, sink.bits());
  EXPECT_FALSE(r.overrun);
}

TEST(H264EncBits, LargestUeIsThirtyOneZerosAndThirtyTwoBits) {
  // Beyond what the parser accepts, but the writer still spells it right.
  h264_bit_sink sink;
  h264_write_ue(&sink.bs, 0xFFFFFFFEu);
  EXPECT_EQ(sink.bits(), 63u);
  EXPECT_EQ(sink.bytes(), (bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(H264EncBits, EmulationPrevention) {
  struct {
    bytes in, out;
  } cases[] = {
      {{0, 0, 0, 0, 1}, {0, 0, 3, 0, 0, 3, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0x65, 0, 0}, {0x65, 0, 0}},  // a final pair has nothing to protect
      {{0, 0, 3, 0, 0, 2}, {0, 0, 3, 3, 0, 0, 3, 2}},
      {{0, 0, 0x80, 0, 0, 0, 0, 0, 0}, {0, 0, 0x80, 0, 0, 3, 0, 0, 3, 0, 0}},
      {{1, 0, 2, 0, 0, 1, 0}, {1, 0, 2, 0, 0, 3, 1, 0}},
      {{}, {}},
  };
  for (auto &c : cases) {
    bytes out(c.in.size() * 3 / 2 + 1, 0xEE);
    uint32_t length = static_cast<uint32_t>(c.in.size());
    ASSERT_EQ(h264_encode_emulation_prevention(c.in.data(), &length, out.data(),
                                               static_cast<uint32_t>(out.size())),
              ERROR_SUCCESS);
    out.resize(length);
    EXPECT_EQ(out, c.out);
    // The decoder's removal gives the unit back.
    h264_bits_t r;
    h264_bits_init(&r, out.data(), length);
    h264_decode_emulation_prevention(&r);
    EXPECT_EQ(bytes(out.begin(), out.begin() + r.size), c.in);
  }
}

TEST(H264EncBits, EmulationPreventionStopsAtTheCapacity) {
  // A unit of zeros grows by half; one byte short of that is refused and
  // nothing past the capacity is touched.
  bytes in(300, 0);
  bytes out(460, 0xEE);
  uint32_t length = 300;
  EXPECT_EQ(h264_encode_emulation_prevention(in.data(), &length, out.data(), 448), ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(length, 300u);
  for (size_t i = 448; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE);
  EXPECT_EQ(h264_encode_emulation_prevention(in.data(), &length, out.data(), 449), ERROR_SUCCESS);
  EXPECT_EQ(length, 449u);
  bytes text(200, 'a');
  length = 200;
  EXPECT_EQ(h264_encode_emulation_prevention(text.data(), &length, out.data(), 199), ERROR_INSUFFICIENT_RESOURCES);
}

TEST(H264EncBits, UserDataSeiSizesAndFrameCheckTrailer) {
  auto ctx = std::make_unique<h264_encoder_ctx_t>();
  ctx->nal_ref_idc = 3;
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  bytes data(284, 0x5A);  // payloadSize 300
  h264_bit_sink sink;
  h264_write_user_data_unregistered_sei_nal_unit(&sink.bs, ctx.get(), uuid, data.data(), 284);
  bytes unit = sink.bytes();
  ASSERT_EQ(unit.size(), 1u + 1 + 2 + 16 + 284);
  EXPECT_EQ(unit[0], 0x66);
  EXPECT_EQ(unit[1], 5);
  EXPECT_EQ(unit[2], 255);
  EXPECT_EQ(unit[3], 45);
  EXPECT_EQ(bytes(unit.begin() + 4, unit.begin() + 20), bytes(uuid, uuid + 16));

  h264_bit_sink check;
  h264_write_nal_unit_header(&check.bs, 0, 6);
  frame_check_record_t record{0x1234, 719, 0x00ABCDEF};
  h264_write_frame_check_sei(&check.bs, &record);
  unit = check.bytes();
  bytes expected = {0x06, 5, 24};
  expected.insert(expected.end(), h264_quorvane_frame_check_sei_uuid, h264_quorvane_frame_check_sei_uuid + 16);
  expected.insert(expected.end(), {0x34, 0x12, 0xCF, 0x02, 0xEF, 0xCD, 0xAB, 0x00, 0x80});
  EXPECT_EQ(unit, expected);
}

}  // namespace
