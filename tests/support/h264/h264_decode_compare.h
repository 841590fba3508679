#pragma once
// Our decoder's pictures against ffmpeg's for encoder-made streams. A row
// names a test source, a size, a frame count and x264 parameters; the
// stream is coded by ffmpeg's libx264, decoded by `ffmpeg -threads 1` to
// raw I420 and by h264_decode_lumps, and the visible planes are compared
// frame by frame.

#include <cstring>
#include <string>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "tests/support/h264/h264_codec_driver.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/test_process.h"

struct h264_compare_row {
  const char *name;
  const char *x264_params;  // baseline profile is added
  int width = 176, height = 144, frames = 4;
  const char *source = "testsrc2";  // a lavfi source taking size and rate
};

// The visible I420 planes of each picture shown, one packed buffer each.
struct h264_frames {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;
};

inline bool h264_encode_row(const h264_compare_row &row, const std::string &path) {
  const std::string source = std::string(row.source) + "=size=" + std::to_string(row.width) + "x" +
                             std::to_string(row.height) + ":rate=25";
  return test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   source, "-frames:v", std::to_string(row.frames), "-pix_fmt", "yuv420p",
                   "-threads", "1", "-c:v", "libx264", "-profile:v", "baseline", "-x264-params",
                   row.x264_params, "-y", path});
}

inline h264_frames h264_ffmpeg_frames(const std::string &stream, const std::string &yuv, int width,
                                      int height) {
  h264_frames out;
  if (!test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i",
                 stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", yuv}))
    return out;
  std::vector<uint8_t> all = h264_read_file(yuv);
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  out.width = width;
  out.height = height;
  for (size_t at = 0; at + size <= all.size(); at += size)
    out.frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
  return out;
}

// Copies the visible part of each picture handed to the image callback.
inline void h264_keep_frame(image_t *image, int64_t, void *user) {
  auto *out = static_cast<h264_frames *>(user);
  const int w = image->width - image->crop_left - image->crop_right;
  const int h = image->height - image->crop_top - image->crop_bottom;
  out->width = w;
  out->height = h;
  std::vector<uint8_t> frame;
  for (int p = 0; p < 3; p++) {
    const int shift = p ? 1 : 0;
    const uint8_t *plane = image->plane[p] + (image->crop_top >> shift) * image->pitch[p] +
                           (image->crop_left >> shift);
    for (int y = 0; y < h >> shift; y++)
      frame.insert(frame.end(), plane + y * image->pitch[p], plane + y * image->pitch[p] + (w >> shift));
  }
  out->frames.push_back(std::move(frame));
}

// Feeds an Annex B stream unit by unit through the lump walk and ends the
// last picture; `each` gets every unit's result.
template <typename F>
inline void h264_feed_units(const std::vector<uint8_t> &stream, h264_decode_context_t *ctx, F each) {
  std::vector<uint8_t> ring(1 << 22);
  std::vector<lump_t> lumps(64);
  lump_stream_t lumps_stream{};
  stream_init(&lumps_stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(),
              lumps.size());
  ctx->stream = &lumps_stream;
  for (const auto &unit : h264_split_annexb(stream)) {
    if (unit.size() > lumps_stream.max_lump_size) continue;
    each(h264_decode_lumps(ctx, h264_lump_put(&lumps_stream, unit)));
  }
  h264_end_of_frame_init(ctx);  // a picture cut short at the end
  ctx->stream = nullptr;
  stream_destroy(&lumps_stream);
}

// Decodes an Annex B stream and keeps the pictures shown.
inline h264_frames h264_decode_with_lumps(const std::vector<uint8_t> &stream,
                                          h264_decode_context_t *ctx) {
  h264_frames out;
  ctx->image_callback = h264_keep_frame;
  ctx->user_data = &out;
  h264_feed_units(stream, ctx, [](error_code) {});
  return out;
}

// The first frame where the two differ (also by count), or -1; `where`
// tells the plane and sample.
inline int h264_first_difference(const h264_frames &ours, const h264_frames &theirs,
                                 std::string *where) {
  const size_t n = ours.frames.size() < theirs.frames.size() ? ours.frames.size() : theirs.frames.size();
  for (size_t f = 0; f < n; f++) {
    const auto &a = ours.frames[f], &b = theirs.frames[f];
    if (a == b) continue;
    const size_t luma = static_cast<size_t>(theirs.width) * theirs.height;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
      if (a[i] == b[i]) continue;
      const size_t plane = i < luma ? 0 : i < luma * 5 / 4 ? 1 : 2;
      const size_t off = plane == 0 ? i : i - luma - (plane == 2 ? luma / 4 : 0);
      const size_t w = plane ? theirs.width / 2 : theirs.width;
      *where = "plane " + std::to_string(plane) + " x " + std::to_string(off % w) + " y " +
               std::to_string(off / w) + ": ours " + std::to_string(a[i]) + ", ffmpeg " +
               std::to_string(b[i]);
      return static_cast<int>(f);
    }
    *where = "sizes differ";
    return static_cast<int>(f);
  }
  if (ours.frames.size() != theirs.frames.size()) {
    *where = "frame counts: ours " + std::to_string(ours.frames.size()) + ", ffmpeg " +
             std::to_string(theirs.frames.size());
    return static_cast<int>(n);
  }
  return -1;
}
