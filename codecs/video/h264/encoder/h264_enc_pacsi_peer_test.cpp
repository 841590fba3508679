// Streams with a PACSI unit before every frame: the unit opens the frame,
// carries its IDR flag, priority id and DONC, and real decoders (ffmpeg,
// libopenh264, the own decoder) pass over it to the same pictures.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "codecs/video/h264/encoder/h264_encoder.h"
#include "tests/support/h264/h264_codec_params.h"
#include "tests/support/h264/h264_encode_check.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// The lumps as they left the encoder (the session joins them with start
// codes, which a PACSI unit may itself contain).
std::vector<bytes> lumps_of(const h264_encode_session &s) {
  std::vector<bytes> out;
  size_t at = 0;
  for (const h264_encoded_lump &u : s.units) {
    at += 4;
    out.emplace_back(s.annexb.begin() + static_cast<long>(at), s.annexb.begin() + static_cast<long>(at + u.bytes));
    at += u.bytes;
  }
  return out;
}

TEST(H264EncPacsiPeer, EveryFrameOpensWithPacsiAndDecodersSkipIt) {
  temp_dir dir("qz_h264pacsi_");
  // A second IDR (requested after the one-second limit) puts a PACSI with
  // its SEI units between two pictures.
  const int w = 176, h = 144, n = 34, second_idr = 32;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n);
  ASSERT_EQ(frames.size(), size_t(n));
  h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "28"}, {"lync", "1"}, {"disposable_p_frames", "1"}});
  ASSERT_TRUE(s.open_ok);
  codec_config_t cc{};
  cc.params[cc.count++] = h264_u32_param(CODEC_P_H264_LYNC_STREAM_PRIORITY_ID, 2);
  cc.params[cc.count++] = h264_u32_param(CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID, 7);
  cc.params[cc.count++] = h264_size_param(CODEC_P_H264_LYNC_PEER_STREAM, 320, 180, 15, 128000);
  ASSERT_EQ(video_encoder_configure(&s.codec, &cc), ERROR_SUCCESS);
  for (int f = 0; f < n; f++) {
    if (f == second_idr) {
      ASSERT_EQ(video_encoder_set_parameter(&s.codec, "request_intra_frame", ""), ERROR_SUCCESS);
    }
    ASSERT_EQ(s.encode(frames[static_cast<size_t>(f)], w, h), ERROR_SUCCESS);
  }
  ASSERT_EQ(s.frame_ends.size(), size_t(n));

  const std::vector<bytes> lumps = lumps_of(s);
  size_t first = 0;
  for (int f = 0; f < n; first = s.frame_ends[static_cast<size_t>(f)], f++) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const bytes &u = lumps.at(first);
    ASSERT_GE(u.size(), 7u);
    const bool idr = f == 0 || f == second_idr;
    EXPECT_EQ(u[0] & 31, 30);
    EXPECT_EQ(u[0] >> 5, f % 2 == 0 && !idr ? 0 : 3);  // the frame's nal_ref_idc
    EXPECT_EQ(s.units[first].flags & (LUMP_FLAG_FIRST | LUMP_FLAG_KEY),
              idr ? LUMP_FLAG_FIRST | LUMP_FLAG_KEY : LUMP_FLAG_FIRST);
    EXPECT_EQ(u[1], 0x80 | (idr ? 0x40 : 0) | 2);
    EXPECT_EQ(u[4], 0x20);
    // DONC counts the lumps opened before this one.
    EXPECT_EQ(uint32_t{u[5]} << 8 | u[6], first);
    if (idr) {
      // Two aggregated SEI units, then SPS and PPS as lumps of their own.
      size_t at = 7, units = 0;
      while (at + 2 <= u.size()) {
        const size_t size = size_t{u[at]} << 8 | u[at + 1];
        ASSERT_LE(at + 2 + size, u.size());
        EXPECT_EQ(u[at + 2], 0x66);
        at += 2 + size;
        units++;
      }
      EXPECT_EQ(at, u.size());
      EXPECT_EQ(units, 2u);
      EXPECT_EQ(lumps.at(first + 1)[0] & 31, 7);
      EXPECT_EQ(lumps.at(first + 2)[0] & 31, 8);
    } else {
      EXPECT_EQ(u.size(), 7u);
      EXPECT_EQ(lumps.at(first + 1)[0] & 31, 1);
    }
  }
  h264_decoded d = h264_decode_both(dir.path, "pacsi", s.annexb, w, h);
  // libopenh264 fails a unit it meets before any parameter set; from the
  // SPS on it takes the rest, the second IDR's PACSI and SEI units included.
  const std::string from_sps = dir.path + "/pacsi_from_sps.264";
  std::ofstream(from_sps, std::ios::binary)
      .write(reinterpret_cast<const char *>(s.annexb.data() + 4 + s.units[0].bytes),
             static_cast<std::streamsize>(s.annexb.size() - 4 - s.units[0].bytes));
  d.openh264_errors.clear();
  d.openh264 = h264_openh264_frames(from_sps, dir.path + "/pacsi_from_sps.yuv", w, h, &d.openh264_errors);
  h264_expect_same(s.pictures(), d, size_t(n));
}

}  // namespace
