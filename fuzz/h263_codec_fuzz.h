#pragma once
// The registered "h263" decoder over a caller's lump stream, for the H.263
// fuzz programs: QCIF-sized pictures at most, so each input runs quickly.

#include <cstring>

#include "codecs/video/generic/video_codec.h"

struct h263_fuzz_decoder {
  video_codec_t codec{};
  bool ready = false;
  int pictures = 0;

  h263_fuzz_decoder(lump_stream_t *stream, const char *packetisation) {
    if (video_decoder_create(&codec, VIDEO_CODEC_H263) != ERROR_SUCCESS) return;
    codec_config_t config{};
    config.count = 1;
    config.params[0].id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    config.params[0].value.u32 = 352u << 16 | 288u;
    video_decoder_configure(&codec, &config);
    if (packetisation) video_decoder_set_parameter(&codec, "packetisation", packetisation);
    if (video_decoder_init(&codec) != ERROR_SUCCESS) return;
    video_decoder_attach_stream(&codec, stream, on_image, nullptr, this);
    ready = true;
  }
  ~h263_fuzz_decoder() { video_decoder_destroy(&codec); }
  static void on_image(image_t *image, int64_t, void *user) {
    auto *self = static_cast<h263_fuzz_decoder *>(user);
    self->pictures++;
    // Every delivered sample is read, so a picture laid out wrongly shows.
    unsigned sum = 0;
    for (int p = 0; p < 3; p++) {
      const int w = p ? (image->width + 1) / 2 : image->width, h = p ? (image->height + 1) / 2 : image->height;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) sum += image->plane[p][y * image->pitch[p] + x];
    }
    (void)sum;
  }
};
