// The "h264" and "qzv" decoders through the codec registry: parameters,
// configuration records, init's refusals and sizes, next() and destroy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "codecs/video/h264/decoder/h264_decode_memory.h"
#include "tests/support/h264/h264_codec_decode.h"
#include "tests/support/h264/h264_compare_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// Ties a codec to a scope, so a test that leaves early through a failed ASSERT still destroys it.
// The constructor uses EXPECT because gtest's fatal assertions cannot be used in constructors.
struct decoder {
  video_codec_t codec{};
  explicit decoder(uint32_t id) { EXPECT_EQ(video_decoder_create(&codec, id), ERROR_SUCCESS); }
  ~decoder() { video_decoder_destroy(&codec); }
  // Valid before and after init, since the context begins with the record. Init replaces the
  // private pointer, so tests call this again rather than keep an earlier result.
  h264_decoder_config_t *config() { return static_cast<h264_decoder_config_t *>(codec.priv); }
  error_code set(const char *name, const char *value) {
    return video_decoder_set_parameter(&codec, name, value);
  }
};

// Builds a configuration whose entries keep the order given, which matters where one entry stops
// the rest from being read. Values go in as u32, so image sizes are filled in by hand elsewhere.
// The list must fit the params array.
codec_config_t record(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  codec_config_t c{};
  for (const auto &e : entries) {
    codec_param_t &p = c.params[c.count++];
    p.id = e.first;
    p.value.u32 = e.second;
  }
  return c;
}

TEST(H264DecoderCodec, RegisteredWithTheDefaultsOfEachId) {
  EXPECT_EQ(video_codec_id_by_name("h264"), uint32_t{VIDEO_CODEC_H264});
  EXPECT_EQ(video_codec_id_by_name("qzv"), uint32_t{VIDEO_CODEC_QZV});
  EXPECT_STREQ(codec_list[VIDEO_CODEC_H264].nice_name, "H.264 Decoder");
  EXPECT_STREQ(codec_list[VIDEO_CODEC_QZV].nice_name, "Quorvane Video Decoder");
  // One row per id with the values create must leave in the record. The frame size limit and the
  // outstanding image count are the same for both and are checked outside the table.
  struct row {
    uint32_t id;
    int level, max_fs, pli, refs, mb_rate, qzv, frame_check;
  } rows[] = {{VIDEO_CODEC_H264, 41, 0, 0, 3, 0, 0, 0}, {VIDEO_CODEC_QZV, 11, 3600, 1, 8, 108000, 1, 2}};
  for (const row &r : rows) {
    decoder d(r.id);
    const h264_decoder_config_t *c = d.config();
    EXPECT_EQ(c->level, r.level);
    EXPECT_EQ(c->max_frame_size_in_macroblocks, r.max_fs);
    EXPECT_EQ(c->rtcp_pli, r.pli);
    EXPECT_EQ(c->num_ref_images, r.refs);
    EXPECT_EQ(c->max_macroblock_rate, r.mb_rate);
    EXPECT_EQ(c->quorvane_video, r.qzv);
    EXPECT_EQ(c->frame_check_sei, r.frame_check);
    EXPECT_EQ(c->alloc_frame_size_limit, 8192);
    EXPECT_EQ(c->max_images_outstanding, 1);
  }
}

TEST(H264DecoderCodec, ParametersBeforeAndAfterInit) {
  decoder d(VIDEO_CODEC_H264);
  // The allocation limit starts at 8192. A maximum of 4000 is below it and leaves it alone, while
  // 9000 is above it and raises it.
  EXPECT_EQ(d.set("max_frame_size_in_macroblocks", "4000"), ERROR_SUCCESS);
  EXPECT_EQ(d.config()->alloc_frame_size_limit, 8192);
  EXPECT_EQ(d.set("max_frame_size_in_macroblocks", "9000"), ERROR_SUCCESS);
  EXPECT_EQ(d.config()->alloc_frame_size_limit, 9000);
  EXPECT_EQ(d.set("max_frame_size_in_macroblocks", "3600"), ERROR_SUCCESS);
  // These names are known but refused, hence ERROR_NOT_SUPPORTED; an unknown name further down
  // gives ERROR_INVALID_ARGUMENT instead.
  EXPECT_EQ(d.set("num_threads", "2"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(d.set("thread_rank", "2"), ERROR_NOT_SUPPORTED);
  // Switching interleaving off is accepted because it asks for nothing; switching it on is what
  // the decoder does not support.
  EXPECT_EQ(d.set("interleaved_packets", "0"), ERROR_SUCCESS);
  EXPECT_EQ(d.set("interleaved_packets", "1"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(d.set("profile", "66"), ERROR_SUCCESS);
  EXPECT_EQ(d.set("no_such_parameter", "1"), ERROR_INVALID_ARGUMENT);
  // Callbacks only by pointer: text naming an address is refused.
  int target = 0;
  char text[32];
  snprintf(text, sizeof text, "%p", static_cast<void *>(&target));
  // The address is a real one printed as text, so the refusal is due to the route and not to a
  // malformed number. The same name then succeeds through the pointer setter.
  for (const char *name : {"debug_callback", "rtp_extension_cb", "end_of_frame_cb", "resolution_change_cb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d.set(name, text), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(video_decoder_set_parameter_pointer(&d.codec, name, &target), ERROR_SUCCESS);
  }
  EXPECT_EQ(d.config()->end_of_frame_cb, &target);
  // The separation holds the other way round too: a numeric parameter cannot be set by pointer.
  EXPECT_EQ(video_decoder_set_parameter_pointer(&d.codec, "level", &target), ERROR_INVALID_ARGUMENT);

  char out[4];
  // Both calls need a context, and before init context_of yields none. The missing stream does not
  // matter yet, because next checks for the context first.
  EXPECT_EQ(video_decoder_get_parameter(&d.codec, "fps", out, sizeof out), ERROR_UNKNOWN);
  EXPECT_EQ(video_decoder_next(&d.codec, 1), ERROR_UNKNOWN);
  ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
  EXPECT_EQ(d.config()->initialised, true);
  // Once the context has been built from these parameters they can no longer be set by name. "1"
  // is a harmless value for them, so it is the timing that is refused, and the level still reading
  // 41 shows that the refused value was not stored.
  for (const char *name : {"level", "num_ref_images", "max_images_outstanding", "threading_method",
                           "quorvane_video", "svc_allowed", "lync", "frame_check_sei",
                           "decode_headers_only", "interleaved_packets", "profile",
                           "max_frame_size_in_macroblocks", "block_task_group_id"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d.set(name, "1"), ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(d.config()->level, 41);
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so it must be read as
  // unsigned. This one may change after init, and reading it back from the context shows that the
  // setter passed it on.
  EXPECT_EQ(d.set("ssrc", "4000000000"), ERROR_SUCCESS);
  auto *ctx = reinterpret_cast<h264_decode_context_t *>(d.codec.priv);
  EXPECT_EQ(ctx->ssrc, 4000000000u);
  EXPECT_TRUE(ctx->ssrc_set);
  EXPECT_EQ(d.set("ssrc", "x"), ERROR_INVALID_ARGUMENT);
  // Any nonzero number counts as on; 7 is used to show that.
  EXPECT_EQ(d.set("debug_no_decode_info_free", "7"), ERROR_SUCCESS);
  EXPECT_TRUE(ctx->keep_decode_info);
  // A second init must be refused, since the private pointer is now a context and no longer a bare
  // record.
  EXPECT_EQ(video_decoder_init(&d.codec), ERROR_INVALID_ARGUMENT);
}

TEST(H264DecoderCodec, ConfigureRecords) {
  decoder d(VIDEO_CODEC_H264);
  // The entry carries a code and not the level itself: 78 is stored as 32, and further down 19
  // becomes 11 and 15 becomes 10.
  codec_config_t levels = record({{CODEC_P_H264_LEVEL, 78}});
  EXPECT_EQ(video_decoder_configure(&d.codec, &levels), ERROR_SUCCESS);
  EXPECT_EQ(d.config()->level, 32);
  // Several entries in one record, each taking effect. The value 0x101 must end up as 1 and not as
  // 257.
  levels = record({{CODEC_P_H264_LEVEL, 19}, {CODEC_P_H264_MAX_FRAME_SIZE_IN_MACROBLOCKS, 9000},
                   {CODEC_P_QZV_MAX_REFERENCE_FRAMES, 5}, {CODEC_P_VIDEO_RTCP_PLI, 0x101}});
  EXPECT_EQ(video_decoder_configure(&d.codec, &levels), ERROR_SUCCESS);
  EXPECT_EQ(d.config()->level, 11);
  EXPECT_EQ(d.config()->alloc_frame_size_limit, 9000);
  EXPECT_EQ(d.config()->num_ref_images, 5);
  EXPECT_EQ(d.config()->rtcp_pli, 1);
  // Before init the initial copy follows the configured level; after init it must stand still, as
  // the end of this test checks.
  EXPECT_EQ(d.config()->initial.level, 11);
  {
    log_capture log(DEBUG_LEVEL_WARNING);
    // 0x999 is 2457 in decimal, the number the log is searched for. An unknown entry is reported
    // but does not fail the call.
    codec_config_t unknown = record({{0x999, 3}});
    EXPECT_EQ(video_decoder_configure(&d.codec, &unknown), ERROR_SUCCESS);
    EXPECT_TRUE(log.has("Unknown or invalid parameter 2457 (value 3)."));
    EXPECT_TRUE(log.has("Ignoring non-fatal error (2)."));
  }
  // Interleaved packets stop the record at once.
  codec_config_t interleaved = record({{CODEC_P_H264_SUPPORTS_INTERLEAVED_PKTS, 1}, {CODEC_P_H264_LEVEL, 15}});
  EXPECT_EQ(video_decoder_configure(&d.codec, &interleaved), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(d.config()->level, 11);
  EXPECT_EQ(video_decoder_configure(&d.codec, nullptr), ERROR_INVALID_ARGUMENT);

  // A "qzv" configure starts from the QZV defaults.
  decoder q(VIDEO_CODEC_QZV);
  // Written straight into the record, so that only a return to the defaults can bring the level
  // back to 11; the configuration that follows is empty.
  q.config()->level = 50;
  codec_config_t empty{};
  EXPECT_EQ(video_decoder_configure(&q.codec, &empty), ERROR_SUCCESS);
  EXPECT_EQ(q.config()->level, 11);

  // After init, changes are stored and warned about, and configure still answers 0.
  ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
  log_capture log(DEBUG_LEVEL_WARNING);
  // The level, reference count and low motion entries differ from what is stored and each gives a
  // warning. The macroblock rate is already 0 for this id, so repeating it must stay silent.
  codec_config_t change = record({{CODEC_P_H264_LEVEL, 15}, {CODEC_P_H264_MAX_MACROBLOCK_RATE, 0},
                                  {CODEC_P_QZV_MAX_REFERENCE_FRAMES, 6}, {CODEC_P_VIDEO_LOW_MOTION, 1}});
  EXPECT_EQ(video_decoder_configure(&d.codec, &change), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Changing level at run time not supported."));
  EXPECT_TRUE(log.has("Changing num_ref_images at run time not supported."));
  EXPECT_TRUE(log.has("Changing low_motion at run time not supported."));
  EXPECT_FALSE(log.has("Changing max_macroblock_rate"));
  EXPECT_TRUE(log.has("Ignoring non-fatal error (2)."));
  // The new level is stored in spite of the warning, while the initial copy keeps the 11 that was
  // in force at init.
  EXPECT_EQ(d.config()->level, 10);
  EXPECT_EQ(d.config()->initial.level, 11);
}

TEST(H264DecoderCodec, ResourcesByKindAndSize) {
  // Size packs the width into the upper 16 bits and the height into the lower, and 0 asks for the
  // default of 1920x1088. The rows vary one input at a time where they can: at 1280x720 and kind
  // 1, 30 frames per second needs 3 and 60 needs 4, while kind 2 gets by with 3 at 60.
  struct row {
    uint32_t size, fps;
    bool low_motion;
    int kind, rate;
    uint32_t amount, unit, width, height;
  } rows[] = {
      {0, 0, false, 1, 0, 4, 1, 1920, 1088},
      {(1280u << 16) | 720, 30, false, 1, 0, 3, 1, 1280, 720},
      {(1280u << 16) | 720, 60, false, 1, 0, 4, 1, 1280, 720},
      {(1280u << 16) | 720, 60, false, 2, 0, 3, 1, 1280, 720},
      {(640u << 16) | 360, 30, true, 1, 0, 1, 1, 640, 360},
      {(1280u << 16) | 720, 30, true, 2, 0, 2, 1, 1280, 720},
      {(1280u << 16) | 720, 30, false, 3, 1100, 90, 100, 1280, 720},
      {(640u << 16) | 480, 30, false, 3, 3300, 20, 100, 640, 480},
      {(640u << 16) | 480, 30, false, 4, 0, 1, 1, 640, 480},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " kind " << r.kind);
    codec_config_t c{};
    codec_param_t &p = c.params[c.count++];
    // Each row passes both the image size and the low motion flag, so the flag is also sent
    // explicitly when it is false.
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {r.size, r.fps, 0};
    codec_param_t &m = c.params[c.count++];
    m.id = CODEC_P_VIDEO_LOW_MOTION;
    m.value.u32 = r.low_motion;
    video_codec_resources_t out{};
    ASSERT_EQ(video_decoder_resources_required(VIDEO_CODEC_H264, r.kind, r.rate, &c, &out), ERROR_SUCCESS);
    // The amount is to be read against the unit beside it: 90 with a unit of 100 is nine tenths,
    // and 4 with a unit of 1 is four whole ones.
    EXPECT_EQ(out.words[0], r.amount);
    EXPECT_EQ(out.words[1], r.unit);
    EXPECT_EQ(out.words[2], 4u);
    EXPECT_EQ(out.words[3], r.width);
    EXPECT_EQ(out.words[4], r.height);
  }
  // A configuration that cannot be applied must fail the query with the same error as configure,
  // before an estimate is made.
  codec_config_t interleaved = record({{CODEC_P_H264_SUPPORTS_INTERLEAVED_PKTS, 1}});
  video_codec_resources_t out{};
  EXPECT_EQ(video_decoder_resources_required(VIDEO_CODEC_QZV, 1, 0, &interleaved, &out), ERROR_NOT_SUPPORTED);
}

TEST(H264DecoderCodec, InitSizesAndRefusals) {
  {
    decoder d(VIDEO_CODEC_H264);
    // The sizes are computed from the record alone, so they can be checked before init and then
    // compared with what init really built.
    h264_decode_memory_sizes_t s;
    ASSERT_EQ(h264_decode_memory_sizes(d.config(), &s), ERROR_SUCCESS);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1088);
    // Comes from the default of three reference images and one outstanding image.
    EXPECT_EQ(s.pictures, 5);
    // 1920x1088 is 120 by 68 macroblocks, 8160 in total, and 2720 is a third of that. The
    // macroblock count on the next line is instead the allocation limit of 8192, slightly more
    // than this picture needs.
    EXPECT_EQ(s.decode_infos, 2720);
    EXPECT_EQ(s.macroblocks, 8192);
    EXPECT_EQ(s.total, s.fixed + s.decode_info_bytes + s.picture_bytes);
    ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
    auto *ctx = reinterpret_cast<h264_decode_context_t *>(d.codec.priv);
    EXPECT_EQ(ctx->init_pool.count, 5);
    EXPECT_EQ(ctx->init_pool.width, 1920);
  }
  {
    decoder d(VIDEO_CODEC_H264);
    // With headers only, no pictures and no decode records are allocated, so the total shrinks to
    // the fixed part and the pool that init builds is empty.
    d.set("decode_headers_only", "1");
    h264_decode_memory_sizes_t s;
    ASSERT_EQ(h264_decode_memory_sizes(d.config(), &s), ERROR_SUCCESS);
    EXPECT_EQ(s.total, s.fixed);
    EXPECT_EQ(s.pictures, 0);
    ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
    EXPECT_EQ(reinterpret_cast<h264_decode_context_t *>(d.codec.priv)->init_pool.count, 0);
  }
  // Counts and sizes that would multiply past one block are refused and
  // leave the decoder as it was.
  struct row {
    // An alloc_size of 0 means no image size is configured. The rows that do give one set the
    // level to its default of 41, so the size is the sole reason for refusal. 32401 is one more
    // than the 32400 macroblocks of 3840x2160, 240 by 135, and 3840x2176 comes to 32640.
    const char *name, *value;
    uint32_t alloc_size;
  } rows[] = {
      {"num_ref_images", "0", 0},          {"num_ref_images", "17", 0},
      {"num_ref_images", "-2147483647", 0}, {"max_images_outstanding", "0", 0},
      {"max_images_outstanding", "100000", 0}, {"threading_method", "4", 0},
      {"threading_method", "-1", 0},        {"max_frame_size_in_macroblocks", "32401", 0},
      {"level", "41", (4096u << 16) | 2160}, {"level", "41", (3840u << 16) | 2176},
      {"level", "41", (65535u << 16) | 65535},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << "=" << r.value << " " << r.alloc_size);
    decoder d(VIDEO_CODEC_H264);
    // Setting the value succeeds even when it is out of range. The range is checked by init, where
    // the parameters are seen together.
    EXPECT_EQ(d.set(r.name, r.value), ERROR_SUCCESS);
    if (r.alloc_size) {
      codec_config_t c{};
      codec_param_t &p = c.params[c.count++];
      p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
      p.value.image_size = {r.alloc_size, 30, 0};
      ASSERT_EQ(video_decoder_configure(&d.codec, &c), ERROR_SUCCESS);
    }
    // The same pointer before and after shows that a failed init neither replaced nor dropped the
    // record, which the destructor must still be able to free.
    void *before = d.codec.priv;
    EXPECT_EQ(video_decoder_init(&d.codec), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(d.codec.priv, before);
    EXPECT_FALSE(d.config()->initialised);
  }
  // The largest picture allowed still initialises.
  decoder d(VIDEO_CODEC_H264);
  codec_config_t c{};
  codec_param_t &p = c.params[c.count++];
  p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
  // 32400 macroblocks, right at the limit that the rows above step over.
  p.value.image_size = {(3840u << 16) | 2160, 30, 0};
  ASSERT_EQ(video_decoder_configure(&d.codec, &c), ERROR_SUCCESS);
  EXPECT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
}

// A small stream, its pictures through next(), the statistics, and next()
// again for the same lump decoding nothing.
TEST(H264DecoderCodec, NextStatsAndRepeatedIndex) {
  temp_dir dir("qz_h264c_");
  // Name, encoder options, width, height and number of frames. The size and the count return below
  // in the width, the report and the expected number of pictures.
  const h264_compare_row row{"p", "ref=3:qp=26", 176, 144, 6};
  const std::string path = dir.path + "/p.264";
  ASSERT_TRUE(h264_encode_row(row, path));
  const std::vector<uint8_t> stream = h264_read_file(path);
  for (uint32_t id : {uint32_t{VIDEO_CODEC_H264}, uint32_t{VIDEO_CODEC_QZV}}) {
    SCOPED_TRACE(id);
    decoder d(id);
    // This id checks frames by default; switching that off gives both passes the setting that
    // "h264" has.
    if (id == VIDEO_CODEC_QZV) d.set("frame_check_sei", "0");
    ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
    h264_test_lumps ring(1 << 20, 64, 1 << 18);
    lump_stream_t &ls = ring.stream;
    h264_frames frames;
    video_decoder_attach_stream(&d.codec, &ls, h264_keep_frame, nullptr, &frames);
    uint64_t last = 0;
    // Leaves last at the index of the final unit, which is how far next is told to decode.
    for (const auto &unit : h264_split_annexb(stream)) last = h264_lump_put(&ls, unit);
    EXPECT_EQ(video_decoder_next(&d.codec, last), ERROR_SUCCESS);
    const size_t shown = frames.frames.size();
    EXPECT_EQ(shown, 6u);  // a picture ends with its last macroblock
    // Asked again for the same index, next must succeed without delivering a picture twice. The
    // stream's start having reached last shows that the units were consumed.
    EXPECT_EQ(video_decoder_next(&d.codec, last), ERROR_SUCCESS);
    EXPECT_EQ(frames.frames.size(), shown);
    EXPECT_EQ(ls.lump_start, last);

    int32_t value = 0;
    EXPECT_EQ(video_decoder_get_parameter(&d.codec, "receiving", reinterpret_cast<char *>(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(video_decoder_get_parameter(&d.codec, "width", reinterpret_cast<char *>(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(value, 176);
    char eight[8];
    // Eight bytes would hold the value, yet the size must match exactly, so the call is refused.
    // The same buffer announced as 4 is accepted.
    EXPECT_EQ(video_decoder_get_parameter(&d.codec, "fps", eight, sizeof eight), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(video_decoder_get_parameter(&d.codec, "fps", eight, 4), ERROR_SUCCESS);
    EXPECT_EQ(video_decoder_get_parameter(&d.codec, "unknown", eight, 4), ERROR_INVALID_ARGUMENT);
    std::vector<char> text(2000);
    // One byte below the 2000 that the report insists on.
    EXPECT_EQ(video_decoder_get_parameter(&d.codec, "debug_stats", text.data(), 1999), ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(video_decoder_get_parameter(&d.codec, "debug_stats", text.data(), text.size()), ERROR_SUCCESS);
    std::string report(text.data());
    // The number is padded to two columns, which accounts for the blank after 0. Likewise 176 is
    // padded on the left and 144 on the right to four columns, which gives the double blanks
    // around the resolution below.
    EXPECT_NE(report.find(id == VIDEO_CODEC_QZV ? "QZV decoder. Threads: 0 " : "H264 decoder. Threads: 0 "),
              std::string::npos) << report;
    EXPECT_NE(report.find("Resolution:  176x144  Frames - correct: 6 "), std::string::npos) << report;
    // Comparing the two truths covers both ids at once: the line must be there for "qzv" and
    // absent for "h264".
    EXPECT_EQ(report.find("Detected bandwidth:FEC: off (0)") != std::string::npos, id == VIDEO_CODEC_QZV);
    int lines = 0;
    // Walks the report from newline to newline. The distance is the line length without its
    // newline, which stats_line cuts at 79.
    for (size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1, lines++)
      EXPECT_LE(nl - at, 79u);
    EXPECT_EQ(lines, id == VIDEO_CODEC_QZV ? 6 : 5);
    // Destroyed by hand because the ring and the frames are declared after the decoder and would
    // go first at the end of the scope. The destructor's later call then finds the private pointer
    // already cleared. The count is checked once more to show that destroy delivers no further
    // pictures.
    video_decoder_destroy(&d.codec);
    EXPECT_EQ(frames.frames.size(), 6u);
  }
}

// Destroy returns only once the user has given back a picture it kept.
TEST(H264DecoderCodec, DestroyWaitsForAHeldPicture) {
  temp_dir dir("qz_h264c_");
  const std::string path = dir.path + "/i.264";
  ASSERT_TRUE(h264_encode_row({"i", "keyint=1:qp=30", 64, 64, 1}, path));
  const std::vector<uint8_t> stream = h264_read_file(path);
  decoder d(VIDEO_CODEC_H264);
  ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
  h264_test_lumps ring(1 << 16, 16, 1 << 14);
  lump_stream_t &ls = ring.stream;
  image_t *held = nullptr;
  video_decoder_attach_stream(
      &d.codec, &ls,
      [](image_t *image, int64_t, void *user) {
        // The extra reference keeps the picture alive after the callback returns. It is the one
        // reference that destroy has to wait for.
        image_pool_inc_ref(image);
        *static_cast<image_t **>(user) = image;
      },
      nullptr, &held);
  uint64_t last = 0;
  for (const auto &unit : h264_split_annexb(stream)) last = h264_lump_put(&ls, unit);
  video_decoder_next(&d.codec, last);
  std::atomic<bool> released{false};
  // Destroy blocks the main thread, so the picture has to be given back from another one. The wait
  // for it is bounded, so the thread ends even if no picture came.
  std::thread user([&] {
    // Released only after destroy has had time to start waiting.
    wait_until([&] { return held != nullptr; }, std::chrono::milliseconds(500), std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    // If no picture was delivered there is nothing to release, and the test then fails on its own
    // check for held instead of crashing here.
    if (held) image_pool_dec_ref(held);
  });
  const auto start = std::chrono::steady_clock::now();
  video_decoder_destroy(&d.codec);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks, since destroying a joinable std::thread ends the program.
  user.join();
  EXPECT_TRUE(released.load());
  EXPECT_NE(held, nullptr);
  // The elapsed time is the real evidence that destroy waited. The holder sleeps 200 ms, but its
  // thread starts slightly before the clock does, so 150 leaves a margin. The upper bound catches
  // a wait that ends much later than the release.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// "debug_no_decode_info_free": without threads every parsed macroblock
// still holds its coefficient record when the debug callback sees the
// picture; otherwise none does. Pictures are the same either way.
TEST(H264DecoderCodec, KeptDecodeInfoReachesTheDebugCallback) {
  temp_dir dir("qz_h264c_");
  const std::string path = dir.path + "/k.264";
  ASSERT_TRUE(h264_encode_row({"k", "ref=2:qp=24", 96, 64, 3}, path));
  const std::vector<uint8_t> stream = h264_read_file(path);
  struct seen {
    // Must stay the first member: the frame callback receives the attached pointer as h264_frames,
    // while the debug callback casts the same pointer to seen.
    h264_frames frames;
    std::vector<int> with_record, coded;
  };
  seen out[2];
  for (int keep = 0; keep < 2; keep++) {
    decoder d(VIDEO_CODEC_H264);
    ASSERT_EQ(d.set("debug_no_decode_info_free", keep ? "1" : "0"), ERROR_SUCCESS);
    // Captures nothing, so it converts to a plain function pointer, which can then be passed
    // through the void pointer setter. Its results travel through the user pointer.
    h264_debug_callback_t note = [](image_t *, int64_t, h264_picture_ctx_t *pic, void *user) {
      int with = 0, coded = 0;
      for (int32_t a = 0; a < pic->pic_info.size_in_mbs; a++) {
        // Counted separately from the coded macroblocks because a skipped one carries no
        // coefficients and is not expected to hold a record. A 96x64 picture has 6 by 4, so 24
        // macroblocks are looked at.
        with += pic->macroblocks[a].decode_info != nullptr;
        coded += pic->macroblocks[a].mb_type != H264_MB_P_SKIP;
      }
      static_cast<seen *>(user)->with_record.push_back(with);
      static_cast<seen *>(user)->coded.push_back(coded);
    };
    ASSERT_EQ(video_decoder_set_parameter_pointer(&d.codec, "debug_callback", reinterpret_cast<void *>(note)),
              ERROR_SUCCESS);
    ASSERT_EQ(video_decoder_init(&d.codec), ERROR_SUCCESS);
    h264_test_lumps ring(1 << 20, 64, 1 << 18);
    video_decoder_attach_stream(&d.codec, &ring.stream, h264_keep_frame, nullptr, &out[keep].frames);
    uint64_t last = 0;
    for (const auto &unit : h264_split_annexb(stream)) last = h264_lump_put(&ring.stream, unit);
    EXPECT_EQ(video_decoder_next(&d.codec, last), ERROR_SUCCESS);
    ASSERT_EQ(out[keep].with_record.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      // Without at least one coded macroblock the comparison below would hold trivially as 0
      // against 0.
      EXPECT_GT(out[keep].coded[i], 0);
      EXPECT_EQ(out[keep].with_record[i], keep ? out[keep].coded[i] : 0);
    }
  }
  std::string where;
  // Minus one means that no frame differs, so keeping the records has no influence on the
  // pictures.
  EXPECT_EQ(h264_first_difference(out[1].frames, out[0].frames, &where), -1) << where;
}

// A decoder whose macroblock limit is its stream's size touches only the
// records that size needs; it still shows ffmpeg's pictures with every
// threading method, and one macroblock less refuses the stream.
TEST(H264DecoderCodec, ALimitOfTheStreamsSizeDecodesItAndOneLessRefusesIt) {
  temp_dir dir("qz_h264l_");
  for (const char *name : {"p_deblock", "p_slices4", "p_cropped"}) {
    // Looks the row up by name, so the test does not depend on its position in the table. A name
    // that has gone from the table fails the assertion instead of leaving a null row in use.
    const h264_compare_row *row = nullptr;
    for (const h264_compare_row &r : kH264CompareRows)
      if (strcmp(r.name, name) == 0) row = &r;
    ASSERT_NE(row, nullptr) << name;
    SCOPED_TRACE(name);
    const std::string stream = dir.path + "/" + name + ".264";
    ASSERT_TRUE(h264_encode_row(*row, stream));
    const std::vector<uint8_t> bytes = h264_read_file(stream);
    const h264_frames theirs = h264_ffmpeg_frames(stream, dir.path + "/" + name + ".yuv", row->width, row->height);
    ASSERT_EQ(theirs.frames.size(), static_cast<size_t>(row->frames));
    // Rounds each side up to whole macroblocks, as a partly covered one still needs its record:
    // 176x144 gives 11 by 9, 99 in total, and a width of 100 would count as 7.
    const int size = ((row->width + 15) / 16) * ((row->height + 15) / 16);
    // The default setting first, then threading methods 1 to 3 with the same second value.
    for (const h264_codec_threading threading :
         {h264_codec_threading{}, h264_codec_threading{1, 2}, h264_codec_threading{2, 2}, h264_codec_threading{3, 2}}) {
      // The last argument is the macroblock limit, here exactly what the stream needs.
      SCOPED_TRACE(threading.method);
      const h264_codec_decode_result ours =
          h264_decode_with_codec(bytes, VIDEO_CODEC_H264, threading, {}, row->width, row->height, {}, size);
      ASSERT_EQ(ours.init, ERROR_SUCCESS);
      std::string where;
      const int frame = h264_first_difference(ours.frames, theirs, &where);
      EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
    }
    // Opened only now, so that the message searched for must come from the refused run and not
    // from the ones before it.
    log_capture log;
    const h264_codec_decode_result refused =
        h264_decode_with_codec(bytes, VIDEO_CODEC_H264, {}, {}, row->width, row->height, {}, size - 1);
    // The smaller limit is a valid parameter, so init succeeds. The refusal comes when the stream
    // announces its size, and the message names that size and not the limit.
    ASSERT_EQ(refused.init, ERROR_SUCCESS);
    EXPECT_TRUE(refused.frames.frames.empty());
    EXPECT_TRUE(log.has("H264 picture size is too big (" + std::to_string(size) + " mbs)"));
  }
}

// Every stream of the matrix, through next(), equals ffmpeg's pictures;
// in four parts, each its own test.
class H264DecoderCodecMatrix : public testing::TestWithParam<int> {};

TEST_P(H264DecoderCodecMatrix, NextEqualsFfmpeg) {
  temp_dir dir("qz_h264c_");
  const size_t rows = std::size(kH264CompareRows), part = static_cast<size_t>(GetParam());
  // Multiplying before dividing makes each part end where the next begins, with no row lost to
  // rounding. Ten rows would split into 0 to 2, 2 to 5, 5 to 7 and 7 to 10, each end excluded.
  const size_t first = rows * part / 4, end = rows * (part + 1) / 4;
  for (size_t i = first; i < end; i++) {
    const h264_compare_row &row = kH264CompareRows[i];
    SCOPED_TRACE(row.name);
    const std::string stream = dir.path + "/" + row.name + ".264";
    ASSERT_TRUE(h264_encode_row(row, stream));
    h264_codec_decode_result ours =
        h264_decode_with_codec(h264_read_file(stream), VIDEO_CODEC_H264, {}, {}, row.width, row.height);
    ASSERT_EQ(ours.init, ERROR_SUCCESS);
    h264_frames theirs = h264_ffmpeg_frames(stream, dir.path + "/" + row.name + ".yuv", row.width, row.height);
    // Checks the reference itself first: if ffmpeg gave fewer pictures than the row encodes,
    // equality with it would prove less.
    ASSERT_EQ(theirs.frames.size(), static_cast<size_t>(row.frames));
    std::string where;
    const int frame = h264_first_difference(ours.frames, theirs, &where);
    EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
  }
}

// The values must run from 0 to one below the divisor used in the test; a missing one would leave
// its quarter of the table untested.
INSTANTIATE_TEST_SUITE_P(Parts, H264DecoderCodecMatrix, testing::Values(0, 1, 2, 3));

}  // namespace
