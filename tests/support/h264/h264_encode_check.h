#pragma once
// Encoded streams checked against real decoders: ffmpeg with one thread,
// libopenh264 (through its tool) and the own decoder must all give exactly
// the encoder's reconstruction.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/test_process.h"

struct h264_decoded {
  h264_frames ffmpeg, openh264, own;
  std::string ffmpeg_errors, openh264_errors;
  uint64_t own_errors = 0;
};

inline h264_frames h264_openh264_frames(const std::string &stream, const std::string &yuv, int width, int height,
                                        std::string *errors) {
  h264_frames out;
  out.width = width;
  out.height = height;
  if (!test_run({std::string(QZ_BIN_DIR) + "/openh264_tool", "yuv", stream, yuv}, errors)) return out;
  const std::vector<uint8_t> all = h264_read_file(yuv);
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  for (size_t at = 0; at + size <= all.size(); at += size)
    out.frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
  return out;
}

inline h264_decoded h264_decode_both(const std::string &dir, const std::string &name,
                                     const std::vector<uint8_t> &stream, int width, int height, bool qzv = false) {
  h264_decoded d;
  const std::string path = dir + "/" + name + ".264";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"},
           &d.ffmpeg_errors);
  d.ffmpeg = h264_ffmpeg_frames(path, dir + "/" + name + ".yuv", width, height);
  d.openh264 = h264_openh264_frames(path, dir + "/" + name + ".openh264.yuv", width, height, &d.openh264_errors);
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
  EXPECT_EQ(d.openh264_errors, "");
  f = h264_first_difference(d.openh264, recon, &where);
  EXPECT_EQ(f, -1) << "libopenh264 differs from the reconstruction at frame " << f << ", " << where;
  f = h264_first_difference(d.own, recon, &where);
  EXPECT_EQ(f, -1) << "our decoder differs from the reconstruction at frame " << f << ", " << where;
}
