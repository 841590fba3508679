// A decoder reset between streams shows what a fresh decoder shows, with
// every threading method: nothing of the stream before reaches the next.

#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "tests/support/h264/h264_codec_decode.h"
#include "tests/support/h264/h264_compare_rows.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kAllocWidth = 176, kAllocHeight = 144;

// One registered decoder kept across streams.
struct kept_decoder {
  h264_codec_threading threading;
  h264_test_lumps lumps{1 << 22, 64, 1 << 20};
  std::unique_ptr<h264_test_block_tasks> tasks;
  video_codec_t codec{};
  h264_frames frames;
  error_code init = ERROR_UNKNOWN;

  explicit kept_decoder(const h264_codec_threading &t, bool keep_records = false) : threading(t) {
    if (video_decoder_create(&codec, VIDEO_CODEC_H264) != ERROR_SUCCESS) return;
    if (keep_records) video_decoder_set_parameter(&codec, "debug_no_decode_info_free", "1");
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {uint32_t{kAllocWidth} << 16 | kAllocHeight, 30, 0};
    video_decoder_configure(&codec, &size);
    h264_codec_set_threading(&codec, t, &tasks);
    init = video_decoder_init(&codec);
    if (init == ERROR_SUCCESS) video_decoder_attach_stream(&codec, &lumps.stream, h264_keep_frame, nullptr, &frames);
  }
  ~kept_decoder() { video_decoder_destroy(&codec); }
  kept_decoder(const kept_decoder &) = delete;
  kept_decoder &operator=(const kept_decoder &) = delete;

  void feed(const std::vector<std::vector<uint8_t>> &units) {
    uint64_t last = 0;
    for (const auto &unit : units) {
      stream_wait_for_lump_space(&lumps.stream);
      last = h264_lump_put(&lumps.stream, unit);
      video_decoder_next(&codec, last);
    }
    if (threading.async && last) {
      EXPECT_TRUE(h264_wait_consumed(&lumps.stream, last));
    }
  }

  // The stream starts anew with the decoder, and the pictures shown
  // before (the one in progress among them) are forgotten.
  error_code reset() {
    const error_code rc = h264_decoder_reset(&codec);
    stream_destroy(&lumps.stream);
    stream_init(&lumps.stream, lumps.ring.data(), static_cast<uint32_t>(lumps.ring.size()), 1 << 20,
                lumps.lumps.data(), lumps.lumps.size());
    frames = {};
    return rc;
  }
};

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>> &units) {
  std::vector<uint8_t> out;
  for (const auto &u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<uint8_t> encoded(const temp_dir &dir, const char *name) {
  for (const h264_compare_row &row : kH264CompareRows)
    if (std::string(row.name) == name) {
      const std::string path = dir.path + "/" + name + ".264";
      return h264_encode_row(row, path) ? h264_read_file(path) : std::vector<uint8_t>{};
    }
  return {};
}

TEST(H264DecoderReset, AResetDecoderShowsWhatAFreshOneShows) {
  temp_dir dir("qz_h264r_");
  const auto a = h264_split_annexb(encoded(dir, "p_deblock"));
  const auto b = h264_split_annexb(encoded(dir, "p_cropped"));
  ASSERT_GT(a.size(), 8u);
  ASSERT_GT(b.size(), 4u);
  // The first stream's predicted pictures alone: a decoder that kept its
  // parameter sets and references would show them.
  std::vector<std::vector<uint8_t>> a_predicted;
  for (const auto &u : a)
    if ((u[0] & 0x1f) == 1) a_predicted.push_back(u);
  ASSERT_GT(a_predicted.size(), 4u);
  const std::vector<std::vector<uint8_t>> a_half(a.begin(), a.begin() + static_cast<long>(a.size() / 2));
  struct step {
    const char *what;
    const std::vector<std::vector<uint8_t>> &before, &after;
  };
  const step steps[] = {
      {"another size after half a stream", a_half, b},
      {"predicted pictures after their own stream", a, a_predicted},
  };
  const h264_codec_threading threadings[] = {{0, 0}, {1, 2}, {2, 2}, {3, 2}, {3, 2, true}};
  for (const h264_codec_threading &t : threadings) {
    for (const step &s : steps) {
      SCOPED_TRACE(std::string(s.what) + ", method " + std::to_string(t.method) + (t.async ? " async" : ""));
      const h264_codec_decode_result fresh =
          h264_decode_with_codec(join(s.after), VIDEO_CODEC_H264, t, {}, kAllocWidth, kAllocHeight);
      ASSERT_EQ(fresh.init, ERROR_SUCCESS);
      kept_decoder kept(t);
      ASSERT_EQ(kept.init, ERROR_SUCCESS);
      kept.feed(s.before);
      // The workers kept by the first reset serve the next stream as well,
      // and a second reset follows one with nothing between.
      for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("stream " + std::to_string(round + 1) + " after the reset");
        ASSERT_EQ(kept.reset(), ERROR_SUCCESS);
        kept.feed(s.after);
        ASSERT_EQ(h264_decoder_reset(&kept.codec), ERROR_SUCCESS);  // finishes the last picture
        std::string where;
        EXPECT_EQ(kept.frames.frames.size(), fresh.frames.frames.size());
        EXPECT_EQ(h264_first_difference(kept.frames, fresh.frames, &where), -1) << where;
      }
    }
  }
}

bool all_zero(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

// What a fresh decoder starts with, read from the context: carved pictures,
// coefficient records (the record stacks hold addresses) and the slice
// headers of both picture contexts are zero. Names the first part that is not.
std::string first_dirty(const h264_decode_context_t *ctx) {
  const h264_picture_ctx_t *contexts[] = {&ctx->picture, ctx->threads ? ctx->threads->frames[1] : nullptr};
  for (const h264_picture_ctx_t *pic : contexts)
    if (pic && !all_zero(reinterpret_cast<const uint8_t *>(pic->slices), sizeof pic->slices))
      return pic == &ctx->picture ? "slices" : "second slices";
  int index = 0;
  for (const image_pool_entry_t *e = ctx->init_pool.pool.all_head; e; e = e->next_all, index++)
    if (!all_zero(e->image.raw, static_cast<size_t>(e->image.raw_size))) return "picture " + std::to_string(index);
  const h264_thread_info_t *ti = ctx->threads;
  if (ti && ti->free_slots) {
    for (int i = 0; i < ti->free_count; i++)
      if (!all_zero(static_cast<const uint8_t *>(ti->free_slots[i]), sizeof(h264_decode_info_t)))
        return "record " + std::to_string(i);
  } else if (!all_zero(ctx->decode_info_memory, ctx->decode_info_size)) {
    return "records";
  }
  return "";
}

TEST(H264DecoderReset, LeavesPicturesAndRecordsAsInitDid) {
  temp_dir dir("qz_h264z_");
  // Slices of their own write several slice headers a picture.
  const auto stream = h264_split_annexb(encoded(dir, "p_slices4"));
  ASSERT_GT(stream.size(), 8u);
  struct row {
    h264_codec_threading threading;
    bool keep_records;
  };
  const row rows[] = {{{0, 0}, false}, {{0, 0}, true}, {{1, 2}, false}, {{2, 2}, false},
                      {{3, 2}, false}, {{3, 2, true}, false}};
  for (const row &r : rows) {
    const h264_codec_threading &t = r.threading;
    SCOPED_TRACE("method " + std::to_string(t.method) + (t.async ? " async" : "") + (r.keep_records ? " kept" : ""));
    kept_decoder kept(t, r.keep_records);
    ASSERT_EQ(kept.init, ERROR_SUCCESS);
    const auto *ctx = static_cast<const h264_decode_context_t *>(kept.codec.priv);
    EXPECT_EQ(first_dirty(ctx), "");
    kept.feed(stream);
    EXPECT_GT(kept.frames.frames.size(), 0u);
    ASSERT_EQ(kept.reset(), ERROR_SUCCESS);
    EXPECT_EQ(first_dirty(ctx), "");
  }
}

TEST(H264DecoderReset, RefusedBeforeInitAndForMemoryOfAnotherLayout) {
  video_codec_t codec{};
  ASSERT_EQ(video_decoder_create(&codec, VIDEO_CODEC_H264), ERROR_SUCCESS);
  EXPECT_EQ(h264_decoder_reset(&codec), ERROR_UNKNOWN);
  ASSERT_EQ(video_decoder_init(&codec), ERROR_SUCCESS);
  EXPECT_EQ(h264_decoder_reset(&codec), ERROR_SUCCESS);
  // Workers named after init would need a picture more than was carved.
  qz_cpu_set cpus;
  qz_cpu_set_init(&cpus);
  qz_cpu_set_set(&cpus, 0, true);
  video_decoder_set_cpus(&codec, &cpus);
  qz_cpu_set_destroy(&cpus);
  EXPECT_EQ(h264_decoder_reset(&codec), ERROR_INVALID_ARGUMENT);
  video_decoder_destroy(&codec);
}

}  // namespace
