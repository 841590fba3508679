// The "h263" encoder's parameters, configuration records and answers as the
// codec registry passes them.

#include <gtest/gtest.h>

#include "codecs/video/h263/h263_encode_test_session.h"
#include "codecs/video/h263/h263_encoder.h"
#include "tests/support/log_capture.h"

namespace {

h263_encode_t *context(h263_encode_session &s) { return static_cast<h263_encode_t *>(s.codec.priv); }

TEST(H263EncoderCodec, NamedParametersTakeTheirRangesAndRefuseTheRest) {
  h263_encode_session s;
  ASSERT_TRUE(s.created);
  EXPECT_STREQ(video_codec_name_of_id(VIDEO_CODEC_H263), "h263");
  h263_encode_t *ctx = context(s);
  EXPECT_EQ(ctx->max_width, 352);
  EXPECT_EQ(ctx->rate_kbps_setting, 256);
  EXPECT_EQ(ctx->motion_search_type, 4);
  EXPECT_EQ(ctx->half_pel, 1);
  EXPECT_EQ(ctx->packetisation_setting, 2190u);
  log_capture log(DEBUG_LEVEL_WARNING);
  const struct {
    const char *name, *value;
    error_code result;
  } cases[] = {
      {"qp", "0", ERROR_INVALID_ARGUMENT},        {"qp", "32", ERROR_INVALID_ARGUMENT},
      {"qp", "31", ERROR_SUCCESS},                {"rate_kbps", "15", ERROR_INVALID_ARGUMENT},
      {"rate_kbps", "4097", ERROR_INVALID_ARGUMENT}, {"rate_kbps", "16", ERROR_SUCCESS},
      {"rate_kbps", "4096", ERROR_SUCCESS},       {"motion_search", "5", ERROR_INVALID_ARGUMENT},
      {"motion_search", "0", ERROR_SUCCESS},      {"packetisation", "RFC2190", ERROR_INVALID_ARGUMENT},
      {"packetisation", "rfc4629", ERROR_SUCCESS}, {"fixed_size", "1", ERROR_SUCCESS},
      {"hpel", "0", ERROR_SUCCESS},               {"low_motion", "1", ERROR_SUCCESS},
      {"block_task_priority", "3", ERROR_SUCCESS}, {"block_task_group_id", "77", ERROR_SUCCESS},
      {"request_intra_frame", "", ERROR_SUCCESS},  {"reconstructed_image_callback", "0x1234", ERROR_INVALID_ARGUMENT},
      {"colour", "blue", ERROR_INVALID_ARGUMENT},
  };
  for (const auto &c : cases) EXPECT_EQ(s.set(c.name, c.value), c.result) << c.name << "=" << c.value;
  EXPECT_TRUE(log.has("Invalid QP 0 for H.263."));
  EXPECT_TRUE(log.has("Invalid QP 32 for H.263."));
  EXPECT_TRUE(log.has("Invalid bitrate 15k."));
  EXPECT_TRUE(log.has("Invalid motion search type 5."));
  EXPECT_EQ(ctx->qp, 31);
  EXPECT_EQ(ctx->fixed_qp, 1);
  EXPECT_EQ(ctx->rate_kbps_setting, 4096);
  EXPECT_EQ(ctx->motion_search_type, 0);
  EXPECT_EQ(ctx->packetisation_setting, 4629u);
  EXPECT_EQ(ctx->group_id, 77u);
  EXPECT_EQ(ctx->intra_requested, 1);
  s.set("packetisation", "rfc2190");
  EXPECT_EQ(ctx->packetisation_setting, 2190u);
}

TEST(H263EncoderCodec, ConfigurationRecordsAsTheCoreSendsThem) {
  // The blob a core builds, parsed the way the engine parses it.
  codec_config_t built{};
  h263_config_add(&built, CODEC_P_PAYLOAD_TYPE, 34);
  h263_config_add(&built, CODEC_P_VIDEO_MAX_BITRATE, 384000);
  h263_config_add_size(&built, 352, 288, 25, 100000);
  h263_config_add_size(&built, 176, 144, 30, 0);
  h263_config_add_alloc(&built, 704, 576);
  h263_config_add(&built, CODEC_P_H263_PACKETISATION, 4629);
  uint8_t blob[1024];
  size_t size = sizeof blob;
  ASSERT_EQ(codec_config_blob(&built, blob, &size), ERROR_SUCCESS);
  codec_config_t parsed{};
  ASSERT_EQ(codec_config_parse(&parsed, blob, size), ERROR_SUCCESS);
  h263_encode_session s;
  ASSERT_EQ(video_encoder_configure(&s.codec, &parsed), ERROR_SUCCESS);
  h263_encode_t *ctx = context(s);
  EXPECT_EQ(ctx->payload_type, 34u);
  EXPECT_EQ(ctx->max_bitrate, 384000u);
  EXPECT_EQ(ctx->max_width, 704);
  EXPECT_EQ(ctx->max_height, 576);
  EXPECT_EQ(ctx->packetisation_setting, 4629u);
  ASSERT_EQ(ctx->size_count, 2);
  EXPECT_EQ(h263_encode_configure_context(ctx), ERROR_SUCCESS);
  // The higher frame rate wins; the extended header follows the packetisation.
  EXPECT_EQ(ctx->width, 176);
  EXPECT_EQ(ctx->frame_rate, 30u);
  EXPECT_EQ(ctx->rate_kbps, 384);
  EXPECT_EQ(ctx->plus, 1);
  ctx->low_motion = 1;
  h263_encode_configure_context(ctx);
  EXPECT_EQ(ctx->width, 352);
  EXPECT_EQ(ctx->source_format, 3);

  // Seventeen sizes keep sixteen and warn once; unknown ids only log.
  codec_config_t many{};
  for (int i = 0; i < 17; i++) h263_config_add_size(&many, 128, 96, static_cast<uint32_t>(i + 1));
  h263_config_add(&many, CODEC_P_H264_PROFILE, 66);
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(video_encoder_configure(&s.codec, &many), ERROR_SUCCESS);
  EXPECT_EQ(ctx->size_count, 16);
  EXPECT_EQ(log.count("Warning: too many image sizes in configuration."), 1);
  EXPECT_TRUE(log.has("Unknown or invalid parameter 1280 (value 66)."));
  EXPECT_TRUE(log.has("Ignoring non-fatal error (2)."));
  EXPECT_EQ(ctx->configured, 0);
}

TEST(H263EncoderCodec, FormatChoiceKeepsUsableSizesOnly) {
  struct {
    const char *name;
    std::vector<std::array<uint32_t, 3>> sizes;  // w << 16 | h, fps, minimum rate
    uint32_t rate;
    const char *packetisation;
    int width, height, fps, source_format;
  } cases[] = {
      {"none configured", {}, 0, "rfc2190", 176, 144, 15, 2},
      {"custom without plus", {{640u << 16 | 360, 30, 0}}, 0, "rfc2190", 176, 144, 15, 2},
      {"custom with plus", {{640u << 16 | 360, 30, 0}}, 0, "rfc4629", 640, 360, 30, 6},
      {"rate too low", {{352u << 16 | 288, 30, 600000}, {128u << 16 | 96, 10, 0}}, 256000, "rfc2190", 128, 96, 10, 1},
      {"rate zero frame rate", {{704u << 16 | 576, 0, 0}}, 0, "rfc2190", 704, 576, 1, 4},
      {"equal rates larger wins", {{176u << 16 | 144, 15, 0}, {352u << 16 | 288, 15, 0}}, 0, "rfc2190", 352, 288, 15, 3},
  };
  for (const auto &c : cases) {
    h263_encode_session s;
    s.set("packetisation", c.packetisation);
    codec_config_t config{};
    for (const auto &e : c.sizes) h263_config_add_size(&config, static_cast<int>(e[0] >> 16), static_cast<int>(e[0] & 0xFFFF), e[1], e[2]);
    if (c.rate) h263_config_add(&config, CODEC_P_VIDEO_MAX_BITRATE, c.rate);
    h263_config_add_alloc(&config, 704, 576);
    video_encoder_configure(&s.codec, &config);
    h263_encode_t *ctx = context(s);
    h263_encode_configure_context(ctx);
    EXPECT_EQ(ctx->width, c.width) << c.name;
    EXPECT_EQ(ctx->height, c.height) << c.name;
    EXPECT_EQ(static_cast<int>(ctx->frame_rate), c.fps) << c.name;
    EXPECT_EQ(ctx->source_format, c.source_format) << c.name;
  }
}

TEST(H263EncoderCodec, AnswersStatisticsAndResources) {
  h263_encode_session s;
  char small[10];
  int32_t v;
  EXPECT_EQ(video_encoder_get_parameter(&s.codec, "width", small, 2), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(video_encoder_get_parameter(&s.codec, "width", reinterpret_cast<char *>(&v), 4), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_get_parameter(&s.codec, "debug_stats", small, sizeof small), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(video_encoder_get_parameter(&s.codec, "colour", small, sizeof small), ERROR_INVALID_ARGUMENT);
  char stats[1024];
  ASSERT_EQ(video_encoder_get_parameter(&s.codec, "debug_stats", stats, sizeof stats), ERROR_SUCCESS);
  EXPECT_EQ(std::string(stats).rfind("H.263 encoder\nConfig:  target source format", 0), 0u) << stats;
  EXPECT_NE(std::string(stats).find("Threading: block tasks\n"), std::string::npos);

  codec_config_t config{};
  h263_config_add_size(&config, 352, 288, 30);
  video_codec_resources_t r{};
  ASSERT_EQ(video_encoder_resources_required(VIDEO_CODEC_H263, 3, 0, &config, &r), ERROR_SUCCESS);
  EXPECT_EQ(r.words[0], 10u);
  EXPECT_EQ(r.words[1], 100u);
  EXPECT_EQ(r.words[2], 2u);
  EXPECT_EQ(r.words[3], 352u);
  EXPECT_EQ(r.words[5], 30u);
  ASSERT_EQ(video_encoder_resources_required(VIDEO_CODEC_H263, 1, 0, &config, &r), ERROR_SUCCESS);
  EXPECT_EQ(r.words[0], 2u);
  EXPECT_EQ(r.words[1], 1u);

  video_codec_t other{};
  EXPECT_NE(video_encoder_create(&other, VIDEO_CODEC_TRIVIAL), ERROR_INVALID_ARGUMENT);
  video_encoder_destroy(&other);
}

TEST(H263EncoderCodec, APictureBeforeInitIsRefusedAndGivenBack) {
  h263_encode_session s;
  h263_input_pool input(176, 144, 1);
  std::vector<uint8_t> grey(176 * 144 * 3 / 2, 100);
  s.encode(input.take(grey.data()), 0);
  EXPECT_TRUE(s.coded.empty());
  EXPECT_EQ(image_pool_num_outstanding(&input.pool), 0);
}

TEST(H263EncoderCodec, NextWaitsForTheWholePictureAndAStaticCpuSetRunsWorkers) {
  h263_encode_session s;
  qz_cpu_set cpus;
  qz_cpu_set_init(&cpus);
  for (int i = 0; i < 3; i++) qz_cpu_set_set(&cpus, i, true);
  ASSERT_EQ(video_encoder_set_cpus(&s.codec, &cpus), ERROR_SUCCESS);
  qz_cpu_set_destroy(&cpus);
  codec_config_t config{};
  h263_config_add_size(&config, 176, 144, 15);
  ASSERT_EQ(s.start(&config), ERROR_SUCCESS);
  EXPECT_EQ(context(s)->workers_started, 3);
  log_capture log(DEBUG_LEVEL_WARNING);
  video_encoder_next(&s.codec, 144);
  EXPECT_TRUE(log.has("No image to process in encoder_next(144)."));
  h263_input_pool input(176, 144);
  std::vector<uint8_t> grey(176 * 144 * 3 / 2, 100);
  image_t *picture = input.take(grey.data());
  ASSERT_EQ(video_encoder_attach_frame(&s.codec, picture, s.at(0, 15)), ERROR_SUCCESS);
  image_pool_dec_ref(picture);
  video_encoder_next(&s.codec, 143);
  EXPECT_TRUE(s.coded.empty());
  video_encoder_next(&s.codec, 144);
  ASSERT_EQ(s.coded.size(), 1u);
  EXPECT_EQ(s.coded[0].flags, 7u);
  char stats[1024];
  ASSERT_EQ(video_encoder_get_parameter(&s.codec, "debug_stats", stats, sizeof stats), ERROR_SUCCESS);
  EXPECT_NE(std::string(stats).find("Threading: static 3\n"), std::string::npos) << stats;
  // The encoder's reference on the attached picture has gone.
  EXPECT_EQ(image_pool_num_outstanding(&input.pool), 0);
}

}  // namespace
