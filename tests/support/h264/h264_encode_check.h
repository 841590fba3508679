#pragma once
// Encoded streams checked against real decoders: ffmpeg with one thread and
// the own decoder must both give exactly the encoder's reconstruction.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/test_process.h"

struct h264_decoded {
  h264_frames ffmpeg, own;
  std::string ffmpeg_errors;
  uint64_t own_errors = 0;
};

inline h264_decoded h264_decode_both(const std::string &dir, const std::string &name,
                                     const std::vector<uint8_t> &stream, int width, int height, bool qzv = false) {
  h264_decoded d;
  const std::string path = dir + "/" + name + ".264";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"},
           &d.ffmpeg_errors);
  d.ffmpeg = h264_ffmpeg_frames(path, dir + "/" + name + ".yuv", width, height);
  std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), qzv);
  d.own = h264_decode_with_lumps(stream, ctx.get());
  d.own_errors = ctx->decode_errors + ctx->syntax_errors;
  h264_decode_context_deinit(ctx.get());
  return d;
}

inline void h264_expect_same(const h264_frames &recon, const h264_decoded &d, size_t frames) {
  EXPECT_EQ(d.ffmpeg_errors, "");
  EXPECT_EQ(recon.frames.size(), frames);
  std::string where;
  int f = h264_first_difference(d.ffmpeg, recon, &where);
  EXPECT_EQ(f, -1) << "ffmpeg differs from the reconstruction at frame " << f << ", " << where;
  f = h264_first_difference(d.own, recon, &where);
  EXPECT_EQ(f, -1) << "our decoder differs from the reconstruction at frame " << f << ", " << where;
}
