#pragma once
// The registered "h263" decoder over a caller's lump stream, for the H.263
// fuzz programs: QCIF-sized pictures at most, so each input runs quickly.

#include <cstring>

#include "codecs/video/generic/video_codec.h"
#include "fuzz/fuzz_codec_memory.h"
#include "fuzz/fuzz_support.h"

// Each program includes this once: the pool must come before any codec.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_codec_memory();
  fuzz_log::quiet();
  return 0;
}

// Pictures per input: an intra picture and two predicted in turn reach
// every path of the decoder; beyond that a mutated input mostly repeats
// what the first pictures decoded, at the cost of whole pictures.
constexpr int H263_FUZZ_MAX_PICTURES = 3;

// One decoder for the whole run: each input attaches its stream anew,
// which leaves nothing of the input before, as a fresh decoder would.
struct h263_fuzz_decoder {
  video_codec_t codec{};
  bool ready = false;
  int pictures = 0;

  h263_fuzz_decoder() {
    if (video_decoder_create(&codec, VIDEO_CODEC_H263) != ERROR_SUCCESS) return;
    codec_config_t config{};
    config.count = 1;
    config.params[0].id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    config.params[0].value.u32 = 176u << 16 | 144u;
    video_decoder_configure(&codec, &config);
    ready = video_decoder_init(&codec) == ERROR_SUCCESS;
  }
  ~h263_fuzz_decoder() { video_decoder_destroy(&codec); }
  h263_fuzz_decoder(const h263_fuzz_decoder &) = delete;
  h263_fuzz_decoder &operator=(const h263_fuzz_decoder &) = delete;
  // The packetisation takes effect at the attach.
  void begin(lump_stream_t *stream, const char *packetisation) {
    FUZZ_CHECK(ready, "the decoder did not initialise");
    if (packetisation) video_decoder_set_parameter(&codec, "packetisation", packetisation);
    video_decoder_attach_stream(&codec, stream, on_image, nullptr, this);
    pictures = 0;
  }
  bool pictures_done() const { return pictures >= H263_FUZZ_MAX_PICTURES; }
  static void on_image(image_t *image, int64_t, void *user) {
    auto *self = static_cast<h263_fuzz_decoder *>(user);
    self->pictures++;
    // Every delivered row is read, so a picture laid out wrongly shows; the
    // sanitizer checks a copy's bytes as it would each sample's.
    static uint8_t row[4096];
    for (int p = 0; p < 3; p++) {
      const int w = p ? (image->width + 1) / 2 : image->width, h = p ? (image->height + 1) / 2 : image->height;
      FUZZ_CHECK(w >= 0 && static_cast<size_t>(w) <= sizeof row, "picture %dx%d", image->width, image->height);
      for (int y = 0; y < h; y++) memcpy(row, image->plane[p] + y * image->pitch[p], static_cast<size_t>(w));
    }
  }
};
