// The encoder's parameter block: defaults, text parameters, configuration
// records, the preferred size and the resources of a configuration.

#include <gtest/gtest.h>

#include <vector>

#include "codecs/video/h264/encoder/h264_enc_params.h"
#include "codecs/video/h264/common/h264_levels.h"
#include "tests/support/h264/h264_codec_params.h"
#include "tests/support/log_capture.h"

namespace {

codec_config_t config_of(const std::vector<codec_param_t> &params) {
  codec_config_t cc{};
  for (const codec_param_t &p : params) cc.params[cc.count++] = p;
  return cc;
}

struct config {
  h264_encoder_config_t c;
  explicit config(uint32_t id = H264_ENCODER_CODEC_ID) { h264_encoder_config_defaults(&c, id); }
  ~config() { qz_cpu_set_destroy(&c.cpus); }
};

TEST(H264EncParams, CodecDefaults) {
  config plain;
  EXPECT_EQ(plain.c.level, 40);
  EXPECT_EQ(plain.c.num_ref_frames, 1);
  EXPECT_EQ(plain.c.quorvane_video, 0);
  EXPECT_EQ(plain.c.qzv_fec_level, -1);
  EXPECT_EQ(plain.c.rate_control, 2);
  EXPECT_EQ(plain.c.motion_search_range, 16);
  EXPECT_FALSE(plain.c.frame_check_sei);
  config qzv(QZV_ENCODER_CODEC_ID);
  auto check_qzv = [](const h264_encoder_config_t &c) {
    EXPECT_EQ(c.quorvane_video, 1);
    EXPECT_EQ(c.level, 11);
    EXPECT_EQ(c.max_frame_size_in_macroblocks, 3600);
    EXPECT_EQ(c.max_macroblock_rate, 108000);
    EXPECT_EQ(c.num_ref_frames, 7);
    EXPECT_EQ(c.stap_packetisation_allowed, 1);
    EXPECT_EQ(c.rtcp_packet_loss_indication_capability, 1);
    EXPECT_TRUE(c.frame_check_sei);
  };
  check_qzv(qzv.c);
  // A later configuration of codec 4 sets them again.
  qzv.c.level = 40;
  qzv.c.num_ref_frames = 2;
  codec_config_t empty{};
  EXPECT_EQ(h264_encoder_config_apply(&qzv.c, QZV_ENCODER_CODEC_ID, &empty), ERROR_SUCCESS);
  check_qzv(qzv.c);
  EXPECT_TRUE(qzv.c.config_pending);
}

TEST(H264EncParams, TextParameters) {
  log_capture log(DEBUG_LEVEL_INFO);
  struct {
    const char *name, *text;
    bool initialised;
    error_code rc;
  } cases[] = {
      {"qp", "30", false, ERROR_SUCCESS},
      {"qp", "30", true, ERROR_INVALID_ARGUMENT},
      {"rate_kbps", "512", true, ERROR_SUCCESS},
      {"rate_control", "0", true, ERROR_SUCCESS},
      {"low_motion", "5", false, ERROR_SUCCESS},
      {"lync", "1", true, ERROR_INVALID_ARGUMENT},
      {"block_task_group_id", "18446744073709551615", false, ERROR_SUCCESS},
      {"request_intra_frame", "", false, ERROR_INVALID_ARGUMENT},
      {"request_intra_frame", "", true, ERROR_SUCCESS},
      {"num_threads", "4", false, ERROR_NOT_SUPPORTED},
      {"profile", "66", true, ERROR_SUCCESS},
      {"no_such_thing", "1", false, ERROR_INVALID_ARGUMENT},
      // Text never picks an address to call.
      {"reconstructed_image_callback", "0x401000", false, ERROR_INVALID_ARGUMENT},
      {"sad_image_callback", "0x401000", false, ERROR_INVALID_ARGUMENT},
      {"qzv_time_function", "0x401000", false, ERROR_INVALID_ARGUMENT},
  };
  for (auto &c : cases) {
    config cfg;
    cfg.c.initialised = c.initialised;
    bool intra = false;
    EXPECT_EQ(h264_encoder_config_set_parameter(&cfg.c, c.name, c.text, &intra), c.rc) << c.name;
    EXPECT_EQ(intra, c.rc == ERROR_SUCCESS && strcmp(c.name, "request_intra_frame") == 0);
    EXPECT_EQ(cfg.c.reconstructed_image_callback, nullptr);
    EXPECT_EQ(cfg.c.qzv_time_function, nullptr);
  }
  EXPECT_TRUE(log.has("set_parameter 'num_threads' deprecated; use video_encoder_set_cpus() instead."));
  EXPECT_TRUE(log.has("setting parameter 'qp' to '30'"));
  config cfg;
  bool intra = false;
  h264_encoder_config_set_parameter(&cfg.c, "qp", "twelve", &intra);
  EXPECT_EQ(cfg.c.qp, 0);  // not a number: 0
  h264_encoder_config_set_parameter(&cfg.c, "motion_search_range", "-64", &intra);
  EXPECT_EQ(cfg.c.motion_search_range, -64);
  h264_encoder_config_set_parameter(&cfg.c, "block_task_group_id", "18446744073709551615", &intra);
  EXPECT_EQ(cfg.c.block_task_group_id, UINT64_MAX);

  auto callback = +[](image_t *, void *) {};
  EXPECT_EQ(h264_encoder_config_set_parameter_pointer(&cfg.c, "reconstructed_image_callback",
                                                      reinterpret_cast<void *>(callback)),
            ERROR_SUCCESS);
  EXPECT_EQ(cfg.c.reconstructed_image_callback, callback);
  EXPECT_EQ(h264_encoder_config_set_parameter_pointer(&cfg.c, "qp", nullptr), ERROR_INVALID_ARGUMENT);
  cfg.c.initialised = true;
  EXPECT_EQ(h264_encoder_config_set_parameter_pointer(&cfg.c, "sad_image_callback",
                                                      reinterpret_cast<void *>(callback)),
            ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(cfg.c.sad_image_callback, nullptr);
}

TEST(H264EncParams, ConfigurationRecords) {
  log_capture log(DEBUG_LEVEL_WARNING);
  config cfg;
  codec_config_t first = config_of({
      h264_u32_param(CODEC_P_VIDEO_MAX_BITRATE, 1500000),
      h264_u32_param(CODEC_P_H264_LEVEL, 71),  // H.241 code of level 3.1
      h264_u32_param(CODEC_P_VIDEO_RTCP_PLI, 0x101),
      h264_u32_param(CODEC_P_QZV_FEC_LEVEL, 5),
      h264_size_param(CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, 640, 480, 30, 0),
      h264_u32_param(CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID, 5),
      h264_size_param(CODEC_P_H264_LYNC_PEER_STREAM, 320, 180, 15, 100000),
      h264_u32_param(CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID, 9),
      h264_size_param(CODEC_P_H264_LYNC_PEER_STREAM, 640, 360, 30, 300000),
      h264_u32_param(CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID, 11),
      h264_u32_param(0x777, 3),
  });
  // The batch reports the last problem.
  EXPECT_EQ(h264_encoder_config_apply(&cfg.c, H264_ENCODER_CODEC_ID, &first), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(cfg.c.rate_kbps, 1500);
  EXPECT_EQ(cfg.c.level, 31);
  EXPECT_EQ(cfg.c.rtcp_packet_loss_indication_capability, 1);
  EXPECT_EQ(cfg.c.qzv_fec_level, -1);
  EXPECT_EQ(cfg.c.lync_peer_stream_count, 2);
  EXPECT_EQ(cfg.c.lync_peer_streams[1].priority_id, 9);
  EXPECT_TRUE(log.has("Invalid QZV FEC level: 5"));
  EXPECT_TRUE(log.has("Failed to initialise encoder: too many lync peer streams in config."));
  EXPECT_TRUE(log.has("Unknown or invalid parameter 1911 (value 3)."));
  EXPECT_TRUE(log.has("Ignoring non-fatal error (2)."));
  EXPECT_EQ(cfg.c.init_level, 31);

  // At run time the values fixed at init are checked, still stored, and the
  // allocation size is kept.
  cfg.c.initialised = true;
  codec_config_t later = config_of({
      h264_u32_param(CODEC_P_H264_LEVEL, 85),
      h264_u32_param(CODEC_P_QZV_FEC_LEVEL, CODEC_P_QZV_FEC_LEVEL_AUTO),
      h264_u32_param(CODEC_P_QZV_FEC_LEVEL, 4),
      h264_size_param(CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, 1280, 720, 30, 0),
  });
  EXPECT_EQ(h264_encoder_config_apply(&cfg.c, H264_ENCODER_CODEC_ID, &later), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("Changing level at run time not supported: 31 vs 40"));
  EXPECT_TRUE(log.has("Changing alloc_image_size at run time not supported"));
  EXPECT_EQ(cfg.c.level, 40);
  EXPECT_EQ(cfg.c.init_level, 31);
  EXPECT_EQ(cfg.c.alloc_image_size.size, 640u << 16 | 480);
  EXPECT_EQ(cfg.c.qzv_fec_level, 4);
  EXPECT_EQ(cfg.c.lync_peer_stream_count, 0);  // emptied by every configuration

  std::vector<codec_param_t> many;
  for (int i = 0; i < 32; i++) many.push_back(h264_size_param(CODEC_P_VIDEO_IMAGE_SIZE, 16 * (i + 1), 16, 30, 0));
  codec_config_t sizes = config_of(many);
  EXPECT_EQ(h264_encoder_config_apply(&cfg.c, H264_ENCODER_CODEC_ID, &sizes), ERROR_UNKNOWN);
  EXPECT_EQ(cfg.c.image_size_count, 31);
  EXPECT_TRUE(log.has("Failed to initialise encoder: too many image sizes in config."));
}

TEST(H264EncParams, PreferredSize) {
  struct {
    int level, max_fs, max_mbps, rate, max_fps;
    bool low_motion;
    h264_frame_size_t want;
  } level_cases[] = {
      {40, 0, 0, 1152, 30, false, {1280, 720, 30}},
      {40, 0, 0, 1151, 30, false, {1024, 576, 30}},
      {40, 0, 0, 0, 30, false, {1920, 1088, 30}},
      {11, 3600, 108000, 2000, 30, false, {1280, 720, 30}},
      {11, 3600, 216000, 2000, 0, false, {1280, 720, 60}},
      {11, 3600, 216000, 2000, 25, false, {1280, 720, 25}},
      {11, 3600, 108000, 100, 30, true, {1280, 720, 30}},  // low motion: size only
      {13, 0, 0, 0, 30, false, {352, 288, 30}},
      {11, 0, 0, 0, 30, false, {176, 144, 30}},
      {10, 0, 0, 0, 30, false, {176, 144, 30}},  // no row fits
      {51, 32400, 972000, 5000, 0, false, {3840, 2160, 30}},
  };
  for (auto &c : level_cases) {
    config cfg;
    cfg.c.level = c.level;
    cfg.c.max_frame_size_in_macroblocks = c.max_fs;
    cfg.c.max_macroblock_rate = c.max_mbps;
    cfg.c.max_frames_per_second = c.max_fps;
    cfg.c.low_motion = c.low_motion;
    h264_frame_size_t got = h264_encoder_choose_max_frame_size(&cfg.c, c.rate, 1280, 720);
    EXPECT_EQ(got.width, c.want.width) << c.level << " " << c.rate;
    EXPECT_EQ(got.height, c.want.height) << c.level << " " << c.rate;
    EXPECT_EQ(got.fps, c.want.fps) << c.level << " " << c.rate;
  }

  struct {
    int rate, in_w, in_h;
    h264_frame_size_t want;
  } list_cases[] = {
      {2000, 1280, 720, {1280, 720, 30}},
      {500, 1280, 720, {640, 360, 30}},
      {0, 1280, 720, {1280, 720, 30}},
      {200, 1280, 720, {256, 144, 30}},  // nothing eligible
      {2000, 640, 480, {1280, 720, 30}},  // 4:3 input: the larger, no aspect matches
  };
  for (auto &c : list_cases) {
    config cfg;
    codec_config_t cc = config_of({h264_size_param(CODEC_P_VIDEO_IMAGE_SIZE, 640, 360, 30, 300000),
                                   h264_size_param(CODEC_P_VIDEO_IMAGE_SIZE, 1280, 720, 30, 1000000)});
    h264_encoder_config_apply(&cfg.c, H264_ENCODER_CODEC_ID, &cc);
    h264_frame_size_t got = h264_encoder_choose_max_frame_size(&cfg.c, c.rate, c.in_w, c.in_h);
    EXPECT_EQ(got.width, c.want.width) << c.rate;
    EXPECT_EQ(got.height, c.want.height) << c.rate;
    EXPECT_EQ(got.fps, c.want.fps) << c.rate;
  }
}

TEST(H264EncParams, ResourcesAndTheLargestPicture) {
  struct {
    int kind, mhz;
    uint32_t w, h, fps;
    bool low_motion;
    error_code rc;
    uint32_t cost, unit;
  } cases[] = {
      {1, 0, 1280, 720, 30, false, ERROR_SUCCESS, 7, 1},
      {1, 0, 1280, 720, 60, false, ERROR_SUCCESS, 10, 1},
      {2, 0, 1280, 720, 60, false, ERROR_SUCCESS, 7, 1},
      {1, 0, 1920, 1088, 30, false, ERROR_SUCCESS, 11, 1},
      {1, 0, 352, 288, 30, false, ERROR_SUCCESS, 1, 1},
      {1, 0, 1280, 720, 5, true, ERROR_SUCCESS, 3, 1},
      {1, 0, 1024, 576, 5, true, ERROR_SUCCESS, 2, 1},
      {3, 3300, 1280, 720, 30, false, ERROR_SUCCESS, 70, 100},
      {3, 1650, 640, 352, 60, false, ERROR_SUCCESS, 60, 100},
      {3, 0, 640, 352, 30, false, ERROR_INVALID_ARGUMENT, 0, 0},
      {4, 0, 1280, 720, 30, false, ERROR_SUCCESS, 2, 1},
      {5, 0, 1280, 720, 30, false, ERROR_INVALID_ARGUMENT, 0, 0},
  };
  for (auto &c : cases) {
    config cfg;
    cfg.c.alloc_image_size = {c.w << 16 | c.h, c.fps, 0};
    cfg.c.low_motion = c.low_motion;
    video_codec_resources_t r{};
    ASSERT_EQ(h264_encoder_resources_required_internal(&cfg.c, c.kind, c.mhz, &r), c.rc) << c.kind;
    if (c.rc != ERROR_SUCCESS) continue;
    EXPECT_EQ(r.words[0], c.cost) << c.kind << " " << c.h;
    EXPECT_EQ(r.words[1], c.unit);
    EXPECT_EQ(r.words[2], uint32_t{IMAGE_FORMAT_I420});
    EXPECT_EQ(r.words[3], c.w);
    EXPECT_EQ(r.words[4], c.h);
  }
  // Level 51 overrides reach the 3840x2160 row; init never allocates past
  // 1920x1088.
  config big;
  big.c.level = 51;
  big.c.max_frame_size_in_macroblocks = 32400;
  big.c.max_macroblock_rate = 972000;
  h264_frame_size_t size = h264_encoder_max_picture_size(&big.c);
  EXPECT_EQ(size.width, 1920);
  EXPECT_EQ(size.height, 1088);
  config small;
  small.c.rate_kbps = 300;
  size = h264_encoder_max_picture_size(&small.c);
  EXPECT_EQ(size.width, 512);
  EXPECT_EQ(size.height, 288);
}

TEST(H264EncParams, LevelTables) {
  int32_t mbps = 0;
  EXPECT_EQ(h264_frame_size_from_config(31, 0, 0, 0, &mbps), 3600);
  EXPECT_EQ(mbps, 108000);
  EXPECT_EQ(h264_frame_size_from_config(31, 8000, 0, 0, &mbps), 8000);
  EXPECT_EQ(h264_frame_size_from_config(40, 0, 0, 60, &mbps), 4096);  // 245760 / 60
  EXPECT_EQ(h264_frame_size_from_config(40, 0, 300000, 0, &mbps), 8192);
  EXPECT_EQ(mbps, 300000);
  struct {
    int h241, level;
  } codes[] = {{15, 10}, {19, 11}, {22, 11}, {29, 12}, {36, 13}, {43, 20}, {50, 21}, {57, 22},
               {64, 30}, {71, 31}, {85, 40}, {92, 41}, {99, 42}, {106, 50}, {113, 51}, {1, 32}, {78, 32}};
  for (auto &c : codes) EXPECT_EQ(h241_level_to_h264_level(c.h241), c.level) << c.h241;
}

}  // namespace
