#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/log_capture.h"

namespace {

using decoder = h264_test_decoder;

TEST(H264Nal, HeaderChecks) {
  struct {
    std::vector<uint8_t> unit;
    bool lync, svc;
    error_code rc;
    uint64_t counted, syntax_errors;
    const char *text;
  } cases[] = {
      {{}, false, false, ERROR_SYNTAX, 0, 0, "H264 syntax error: NAL unit too small (0 bytes)"},
      {{0x80, 0x00}, false, false, ERROR_SYNTAX, 0, 0, "H264 forbidden_zero_bit set, ignoring NAL unit."},
      {{0x07, 0x00}, false, false, ERROR_SYNTAX, 0, 0,
       "invalid nal_ref_idc (0) and nal_unit_type (7) combination"},
      {{0x66, 0x00}, false, false, ERROR_SYNTAX, 0, 0,
       "invalid nal_ref_idc (3) and nal_unit_type (6) combination"},
      {{0x05, 0x00}, false, false, ERROR_SYNTAX, 0, 0,
       "invalid nal_ref_idc (0) and nal_unit_type (5) combination"},
      {{0x00, 0x00}, false, false, ERROR_SUCCESS, 0, 0, "Ignoring nal_unit_type 0 (Unspecified)"},
      {{0x13, 0x00}, false, false, ERROR_SUCCESS, 0, 0,
       "Ignoring nal_unit_type 19 (Coded slice of an auxiliary coded picture without partitioning)"},
      {{0x1E, 0x00}, false, false, ERROR_SUCCESS, 0, 0, "Ignoring nal_unit_type 30 (Unspecified)"},
      {{0x1E, 0x00}, true, false, ERROR_SUCCESS, 1, 0, "Ignoring PACSI NAL unit"},
      {{0x19, 0x00}, true, false, ERROR_INTRA_NEEDED, 1, 1, "NAL unit type 25 not handled yet."},
      {{0x0E, 0x00}, false, false, ERROR_SYNTAX, 0, 0, "SVC syntax element encountered and SVC disabled."},
      {{0x74, 0x00}, false, false, ERROR_SYNTAX, 0, 0, "SVC syntax element encountered and SVC disabled."},
      {{0x09, 0xF0}, false, false, ERROR_SUCCESS, 1, 0, nullptr},
      {{0x6D, 0x80}, false, false, ERROR_SUCCESS, 1, 0, nullptr},  // type 13 is ignored
      {{0x02, 0x80}, false, false, ERROR_INTRA_NEEDED, 1, 1, "NAL unit type 2 not handled yet."},
  };
  log_capture log(DEBUG_LEVEL_WARNING);  // outputs are few: one per test
  for (auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "accepted");
    log.take();
    decoder d(c.lync, c.svc);
    EXPECT_EQ(d.feed(c.unit), c.rc);
    EXPECT_EQ(d->nal_units, c.counted);
    EXPECT_EQ(d->syntax_errors, c.syntax_errors);
    if (c.text) {
      EXPECT_TRUE(log.has(c.text));
    }
  }
}

TEST(H264Nal, FailingUnitMarksThePictureBad) {
  decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  h264_test_slice idr;
  idr.idr = true;
  idr.slice_type = 7;
  ASSERT_EQ(d.feed(h264_make_slice(idr)), ERROR_SUCCESS);
  ASSERT_NE(d->cur_pic, nullptr);
  EXPECT_EQ(d.feed({0x02, 0x80}), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(d->cur_pic->bad);
  EXPECT_EQ(d->decode_errors, 1u);
  // A good unit on a bad picture still asks for an intra picture.
  EXPECT_EQ(d.feed({0x09, 0xF0}), ERROR_INTRA_NEEDED);
}

TEST(H264Nal, LumpWalkKeepsTheLastFailureAndReleasesLumps) {
  std::vector<uint8_t> data(4096);
  std::vector<lump_t> lumps(32);
  lump_stream_t stream{};
  ASSERT_EQ(stream_init(&stream, data.data(), 4096, 1024, lumps.data(), 32), ERROR_SUCCESS);
  decoder d;
  d->stream = &stream;
  std::vector<std::vector<uint8_t>> units = {{0x80, 0x00}, {0x09, 0xF0}, {0x02, 0x80},
                                             {0x02, 0x80}, {0x80, 0x00}, {0x09, 0xF0}};
  uint32_t at = 0;
  for (auto &u : units) {
    uint64_t i = lump_next(&stream);
    lump_t *l = stream_lump(&stream, i);
    l->data = data.data() + at;
    data[at] = 0xFF;  // a byte before the unit, skipped by start_bit
    memcpy(data.data() + at + 1, u.data(), u.size());
    l->start_bit = 8;
    l->end_bit = static_cast<uint32_t>(8 + 8 * u.size());
    at += 16;
  }
  EXPECT_EQ(h264_decode_lumps(d.ctx.get(), 3), ERROR_INTRA_NEEDED);  // 13, 0, 16
  EXPECT_EQ(h264_decode_lumps(d.ctx.get(), 6), ERROR_SYNTAX);        // 16, 13, 0
  EXPECT_EQ(d->last_consumed, 6u);
  EXPECT_EQ(stream.lump_start, 6u);
  EXPECT_EQ(d->nal_units, 4u);
  stream_destroy(&stream);
}

TEST(H264ParameterSets, Geometry) {
  struct {
    int width_mbs, height_mbs, crop_bottom;
    error_code rc;
    int valid, reciprocal, height, crop;
    const char *text;
  } cases[] = {
      {80, 45, -1, ERROR_SUCCESS, 1, 104858, 720, 0, nullptr},
      {120, 68, 4, ERROR_SUCCESS, 1, 69906, 1088, 8, nullptr},
      {240, 4, -1, ERROR_SUCCESS, 0, 34953, 64, 0, "Image resolution 3840x64 bigger than maximum configured"},
      {241, 4, -1, ERROR_NOT_SUPPORTED, 0, 0, 0, 0, "H264 picture width too large."},
      {4, 135, -1, ERROR_SUCCESS, 0, 2097152, 2160, 0, nullptr},
      {4, 136, -1, ERROR_NOT_SUPPORTED, 0, 0, 0, 0, "H264 picture height (136 mbs) too large."},
      {120, 68, -1, ERROR_SUCCESS, 1, 69906, 1088, 0, nullptr},
      {128, 64, -1, ERROR_SUCCESS, 0, 65536, 1024, 0, "Image resolution 2048x1024 bigger than maximum configured 1920x1088 from level 4.1!"},
      {128, 68, -1, ERROR_NOT_SUPPORTED, 0, 0, 0, 0, "H264 picture size is too big (8704 mbs)"},
  };
  log_capture log(DEBUG_LEVEL_WARNING);  // outputs are few: one per test
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width_mbs << "x" << c.height_mbs);
    log.take();
    decoder d;
    h264_test_sps s;
    s.width_mbs = c.width_mbs;
    s.height_mbs = c.height_mbs;
    s.crop_bottom = c.crop_bottom;
    std::vector<uint8_t> unit = h264_make_sps(s);
    h264_bits_t r;
    h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
    h264_skip_bits(&r, 8);
    EXPECT_EQ(h264_read_seq_parameter_set_rbsp(&r, d.ctx.get(), nullptr), c.rc);
    EXPECT_EQ(d->sps[0].valid, c.valid);
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(d->pic_info.width_in_mbs_reciprocal, c.reciprocal);
      EXPECT_EQ(d->pic_info.height, c.height);
      EXPECT_EQ(d->pic_info.crop_bottom, c.crop);
      EXPECT_EQ(d->pic_info.size_in_mbs, c.width_mbs * c.height_mbs);
      for (int a = 0; a < d->pic_info.size_in_mbs; a++)
        ASSERT_EQ((static_cast<int64_t>(a) * d->pic_info.width_in_mbs_reciprocal) >> 23, a / c.width_mbs);
    } else {
      EXPECT_EQ(d->pic_info.sps_id, -1);
    }
    if (c.text) {
      EXPECT_TRUE(log.has(c.text));
    }
  }
}

TEST(H264ParameterSets, Refusals) {
  struct {
    h264_test_sps sps;
    bool qzv;
    error_code rc;
    const char *text;
  } cases[] = {
      {{.profile = 100, .chroma_format_idc = 2}, false, ERROR_NOT_SUPPORTED,
       "H264 bitstream parsing failed: chroma format idc is not equal to 1 (got 2)."},
      {{.profile = 100, .chroma_format_idc = 4}, false, ERROR_SYNTAX,
       "H264 bitstream parsing failed: 4 out of range (0-3) for chroma_format_idc."},
      {{.num_ref_frames = 4}, false, ERROR_NOT_SUPPORTED,
       "too many reference frames specified (4), more than we have allocated memory for (3)."},
      {{.num_ref_frames = 16}, true, ERROR_NOT_SUPPORTED,
       "too many reference frames specified (16), more than we have allocated memory for (8)."},
      {{.num_ref_frames = 17}, true, ERROR_SYNTAX, "17 out of range (0-16) for num_ref_frames."},
      {{.log2_max_frame_num_minus4 = 13}, false, ERROR_SYNTAX,
       "13 out of range (0-12) for log2_max_frame_num_minus4."},
  };
  log_capture log(DEBUG_LEVEL_WARNING);  // outputs are few: one per test
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    log.take();
    std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
    h264_decode_context_init(ctx.get(), c.qzv);
    std::vector<uint8_t> unit = h264_make_sps(c.sps);
    h264_bits_t r;
    h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
    h264_skip_bits(&r, 8);
    EXPECT_EQ(h264_read_seq_parameter_set_rbsp(&r, ctx.get(), nullptr), c.rc);
    EXPECT_EQ(ctx->sps[0].valid, 0);
    EXPECT_TRUE(log.has(c.text));
  }
}

}  // namespace
