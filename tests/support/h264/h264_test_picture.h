#pragma once
// Hand-built pictures and picture contexts for the reconstruction tests:
// padded planes laid out as the H.264 pool carves them, one slice, and
// reference entries.

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/image/image.h"
#include "codecs/video/h264/decoder/h264_decoder.h"

struct h264_test_image {
  std::vector<uint8_t> memory;
  image_t image{};
  h264_test_image(int width, int height) {
    const int luma_pitch = width + 48, chroma_pitch = (width / 2 + 31) & ~15;
    const size_t luma = static_cast<size_t>(height + 40) * luma_pitch;
    const size_t chroma = static_cast<size_t>(height / 2 + 16) * chroma_pitch;
    memory.assign(luma + 2 * chroma + 64, 0xEE);
    image.format = IMAGE_FORMAT_I420;
    image.width = width;
    image.height = height;
    image.plane[0] = memory.data() + 20 * luma_pitch + 32;
    image.plane[1] = memory.data() + luma + 8 * chroma_pitch + 16;
    image.plane[2] = memory.data() + luma + chroma + 8 * chroma_pitch + 16;
    image.pitch[0] = luma_pitch;
    image.pitch[1] = image.pitch[2] = chroma_pitch;
  }
  uint8_t &at(int plane, int x, int y) {
    return image.plane[plane][static_cast<ptrdiff_t>(y) * image.pitch[plane] + x];
  }
  int plane_width(int plane) const { return plane ? image.width / 2 : image.width; }
  int plane_height(int plane) const { return plane ? image.height / 2 : image.height; }
  void randomise(std::mt19937 &rng) {
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < plane_height(p); y++)
        for (int x = 0; x < plane_width(p); x++) at(p, x, y) = static_cast<uint8_t>(rng());
  }
  // Sets every margin sample of the planes given to its nearest picture
  // sample.
  void replicate_margins(int first_plane, int last_plane) {
    for (int p = first_plane; p <= last_plane; p++) {
      const int m = p ? 8 : 20, w = plane_width(p), h = plane_height(p);
      for (int y = -m; y < h + m; y++)
        for (int x = -m; x < w + m; x++)
          at(p, x, y) = at(p, x < 0 ? 0 : x >= w ? w - 1 : x, y < 0 ? 0 : y >= h ? h - 1 : y);
    }
  }
};

// A picture context of width_in_mbs x height_in_mbs with one P slice whose
// list 0 names the given entries.
inline std::unique_ptr<h264_picture_ctx_t> h264_test_picture_ctx(int width_in_mbs,
                                                                 int height_in_mbs,
                                                                 image_t *image) {
  auto pic = std::make_unique<h264_picture_ctx_t>();
  h264_picture_info_t &info = pic->pic_info;
  info.width_in_mbs = width_in_mbs;
  info.height_in_mbs = height_in_mbs;
  info.width_in_mbs_reciprocal = (width_in_mbs - 1 + (1 << 23)) / width_in_mbs;
  info.size_in_mbs = width_in_mbs * height_in_mbs;
  info.width = 16 * width_in_mbs;
  info.height = 16 * height_in_mbs;
  info.chroma_width = 8 * width_in_mbs;
  info.chroma_height = 8 * height_in_mbs;
  info.chroma_array_type = 1;
  info.mb_width_c = 8;
  info.mb_height_c = 8;
  pic->image = image;
  pic->num_slices = 1;
  for (int a = 0; a < info.size_in_mbs; a++) pic->macroblocks[a].slice = &pic->slices[0];
  return pic;
}

inline void h264_test_set_inter(h264_macroblock_t *mb, int ref_idx, int mvx, int mvy) {
  mb->mb_type = H264_MB_P_L0_16x16;
  for (int i = 0; i < 16; i++) {
    mb->mv_x[i] = static_cast<int16_t>(mvx);
    mb->mv_y[i] = static_cast<int16_t>(mvy);
  }
  for (int q = 0; q < 4; q++) {
    mb->ref_idx[q] = static_cast<int8_t>(ref_idx);
    mb->pred_flag_l0[q] = 1;
  }
  mb->ref_idx_l0[0] = ref_idx;
  mb->mvd_l0[0][0][0] = static_cast<int16_t>(mvx);
  mb->mvd_l0[0][0][1] = static_cast<int16_t>(mvy);
}
