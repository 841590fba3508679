#pragma once
// Test helpers: the "h263" encoder driven through the codec registry over a
// lump stream, fed from pool pictures, keeping every coded picture and
// every reconstruction.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/image/image_pool.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h263/h263_test_session.h"
#include "tests/support/test_process.h"
#include "tests/support/file_bytes.h"

// Pool pictures of one size, as a capture process hands them over.
struct h263_input_pool {
  image_pool_t pool{};
  std::vector<image_pool_entry_t> entries;
  std::vector<std::vector<uint8_t>> memory;
  h263_input_pool(int width, int height, int count = 4) : entries(static_cast<size_t>(count)) {
    image_pool_init(&pool);
    for (auto &e : entries) {
      memset(static_cast<void *>(&e), 0, sizeof e);
      const int pitches[3] = {width, (width + 1) / 2, (width + 1) / 2};
      // Room for the half-row chroma of odd heights too.
      const int size = image_expected_size_helper(IMAGE_FORMAT_I420, width, height, 1, 3, pitches) + 2 * width;
      memory.emplace_back(static_cast<size_t>(size));
      image_make_helper(&e.image, IMAGE_FORMAT_I420, width, height, memory.back().data(), size, 3, pitches);
      image_pool_append_image(&pool, &e);
    }
  }
  ~h263_input_pool() {
    image_pool_wait_for_outstanding(&pool);
    image_pool_deinit(&pool);
  }
  // A picture holding one packed I420 frame.
  image_t *take(const uint8_t *frame) {
    image_t *p = image_pool_alloc(&pool);
    if (!p) return nullptr;
    const int w = p->width, h = p->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int y = 0; y < h; y++) memcpy(p->plane[0] + y * p->pitch[0], frame + y * w, static_cast<size_t>(w));
    for (int plane = 1; plane < 3; plane++)
      for (int y = 0; y < ch; y++)
        memcpy(p->plane[plane] + y * p->pitch[plane], frame + w * h + (plane - 1) * cw * ch + y * cw,
               static_cast<size_t>(cw));
    return p;
  }
};

inline std::vector<uint8_t> h263_packed(const image_t *image) {
  std::vector<uint8_t> out;
  for (int plane = 0; plane < 3; plane++) {
    const int w = plane ? (image->width + 1) / 2 : image->width, h = plane ? (image->height + 1) / 2 : image->height;
    for (int y = 0; y < h; y++) {
      const uint8_t *row = image->plane[plane] + y * image->pitch[plane];
      out.insert(out.end(), row, row + w);
    }
  }
  return out;
}

// Frames of ffmpeg's moving test pattern, packed I420.
inline std::vector<std::vector<uint8_t>> h263_testsrc2(const std::string &dir, int width, int height, int frames,
                                                      const char *source = "testsrc2") {
  const std::string yuv = dir + "/source.yuv";
  std::string out;
  if (!test_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 std::string(source) + "=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
                 "-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv},
                &out)) {
    ADD_FAILURE() << out;
    return {};
  }
  std::vector<uint8_t> all = file_bytes(yuv);
  const size_t size = static_cast<size_t>(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t at = 0; at + size <= all.size(); at += size)
    pictures.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
  return pictures;
}

struct h263_coded {
  std::vector<uint8_t> bytes;
  uint32_t flags = 0;
  int64_t timestamp = 0;
  uint64_t index = 0;
  h263_picture reconstruction;
};

inline void h263_config_add(codec_config_t *c, uint32_t id, uint32_t value) {
  codec_param_t &p = c->params[c->count++];
  p.id = id;
  p.type = CODEC_PARAM_UINT32;
  p.length = 4;
  p.value.u32 = value;
}

// The largest picture, as the catalogue types it: an image size.
inline void h263_config_add_alloc(codec_config_t *c, int width, int height) {
  codec_param_t &p = c->params[c->count++];
  p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
  p.type = CODEC_PARAM_IMAGE_SIZE;
  p.length = 12;
  p.value.image_size = {static_cast<uint32_t>(width) << 16 | static_cast<uint32_t>(height), 0, 0};
}

inline void h263_config_add_size(codec_config_t *c, int width, int height, uint32_t fps, uint32_t min_rate = 0) {
  codec_param_t &p = c->params[c->count++];
  p.id = CODEC_P_VIDEO_IMAGE_SIZE;
  p.type = CODEC_PARAM_IMAGE_SIZE;
  p.length = 12;
  p.value.image_size = {static_cast<uint32_t>(width) << 16 | static_cast<uint32_t>(height), fps, min_rate};
}

// One encoder instance over its own lump stream; every lump is taken as it
// is announced and released at once.
struct h263_encode_session {
  video_codec_t codec{};
  std::vector<uint8_t> ring;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  std::mutex lock;
  std::vector<h263_coded> coded;
  int64_t base = 0;
  bool created = false;

  h263_encode_session() : ring(1 << 22), lumps(64) {
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(), lumps.size());
    // By the name the encode process asks the registry for.
    created = video_encoder_create(&codec, video_codec_id_by_name("h263")) == ERROR_SUCCESS;
    EXPECT_TRUE(created);
  }
  ~h263_encode_session() {
    if (created) video_encoder_destroy(&codec);
    stream_destroy(&stream);
  }
  error_code set(const char *name, const char *value) { return video_encoder_set_parameter(&codec, name, value); }
  error_code start(const codec_config_t *config) {
    EXPECT_EQ(video_encoder_set_parameter_pointer(&codec, "reconstructed_image_callback",
                                                  reinterpret_cast<void *>(&on_reconstruction)),
              ERROR_SUCCESS);
    if (config) {
      EXPECT_EQ(video_encoder_configure(&codec, config), ERROR_SUCCESS);
    }
    base = time_internal_clock();
    error_code rc = video_encoder_init(&codec);
    if (rc != ERROR_SUCCESS) return rc;
    return video_encoder_attach_stream(&codec, &stream, on_lump, this);
  }
  static void on_reconstruction(image_t *image, void *user) {
    auto *self = static_cast<h263_encode_session *>(user);
    h263_picture p;
    p.width = image->width;
    p.height = image->height;
    p.planes = h263_packed(image);
    std::lock_guard<std::mutex> g(self->lock);
    if (!self->coded.empty()) self->coded.back().reconstruction = std::move(p);
  }
  static void on_lump(lump_stream_t *stream, uint64_t index, void *user) {
    auto *self = static_cast<h263_encode_session *>(user);
    lump_t *l = stream_lump(stream, index);
    h263_coded c;
    c.bytes.assign(l->data, l->data + lump_byte_length(l));
    c.flags = l->flags;
    c.timestamp = l->timestamp;
    c.index = index;
    std::lock_guard<std::mutex> g(self->lock);
    self->coded.push_back(std::move(c));
  }
  // Hands one picture to the encoder; the reconstruction callback runs
  // right after its lump's, so each coded picture keeps its own.
  void encode(image_t *picture, int64_t timestamp) {
    ASSERT_EQ(video_encoder_attach_frame(&codec, picture, timestamp), ERROR_SUCCESS);
    image_pool_dec_ref(picture);
    video_encoder_next(&codec, picture->height);
    std::lock_guard<std::mutex> g(lock);
    if (!coded.empty()) stream_release_lumps(&stream, coded.back().index);
  }

  // Capture time of picture n at fps, on the clock the encoder started on.
  int64_t at(int n, int fps) const { return base + int64_t{n + 1} * 1000000 / fps * time_internal_clock_mhz; }
};
