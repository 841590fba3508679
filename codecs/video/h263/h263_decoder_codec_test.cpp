#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h263/h263_decode_plan.h"
#include "codecs/video/h263/h263_decoder.h"
#include "tests/support/log_capture.h"

namespace {

struct codec_holder {
  video_codec_t codec{};
  codec_holder() { EXPECT_EQ(video_decoder_create(&codec, VIDEO_CODEC_H263), ERROR_SUCCESS); }
  ~codec_holder() { video_decoder_destroy(&codec); }
  h263_decode_context_t *ctx() { return static_cast<h263_decode_context_t *>(codec.priv); }
};

codec_config_t config_of(std::initializer_list<std::pair<uint32_t, uint32_t>> params) {
  codec_config_t c{};
  for (auto [id, value] : params) {
    c.params[c.count].id = id;
    c.params[c.count].type = CODEC_PARAM_UINT32;
    c.params[c.count].value.u32 = value;
    c.count++;
  }
  return c;
}

TEST(H263DecoderCodec, RegistersUnderId5AndNameH263) {
  EXPECT_EQ(video_codec_id_by_name("h263"), static_cast<uint32_t>(VIDEO_CODEC_H263));
  EXPECT_STREQ(codec_list[VIDEO_CODEC_H263].nice_name, "H.263 decoder");
  EXPECT_NE(codec_list[VIDEO_CODEC_H263].rtp_to_lumps, nullptr);
}

TEST(H263DecoderCodec, ParametersTakeOnlyTheirValues) {
  codec_holder h;
  struct {
    const char *name, *value;
    error_code rc;
  } cases[] = {{"max_images_outstanding", "0", ERROR_INVALID_ARGUMENT},
               {"max_images_outstanding", "8", ERROR_INVALID_ARGUMENT},
               {"max_images_outstanding", "7", ERROR_SUCCESS},
               {"packetisation", "rfc2429", ERROR_INVALID_ARGUMENT},
               {"packetisation", "rfc2190", ERROR_SUCCESS},
               {"ssrc", "1234", ERROR_SUCCESS},
               {"block_task_priority", "2", ERROR_SUCCESS},
               {"block_task_group_id", "18446744073709551615", ERROR_SUCCESS},
               {"unknown", "1", ERROR_INVALID_ARGUMENT}};
  for (auto c : cases) EXPECT_EQ(video_decoder_set_parameter(&h.codec, c.name, c.value), c.rc) << c.name << "=" << c.value;
  EXPECT_EQ(h.ctx()->packetisation, 2190u);
  EXPECT_EQ(h.ctx()->group_id, UINT64_MAX);
  codec_config_t c = config_of({{CODEC_P_H263_PACKETISATION, 2429}});
  EXPECT_EQ(video_decoder_configure(&h.codec, &c), ERROR_SUCCESS);
  EXPECT_EQ(h.ctx()->packetisation, 2429u);
  ASSERT_EQ(video_decoder_init(&h.codec), ERROR_SUCCESS);
  EXPECT_EQ(h.ctx()->picture_count, 10);
  int32_t value = 7;
  char small[2];
  EXPECT_EQ(video_decoder_get_parameter(&h.codec, "fps", small, sizeof small), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(video_decoder_get_parameter(&h.codec, "receiving", reinterpret_cast<char *>(&value), 4), ERROR_SUCCESS);
  EXPECT_EQ(value, 0);
}

TEST(H263DecoderCodec, ConfigureKeepsKnownParametersAndRefusesOversizedPictures) {
  codec_holder h;
  log_capture log(DEBUG_LEVEL_ERROR);
  codec_config_t c = config_of({{CODEC_P_VIDEO_MAX_BITRATE, 512000}, {0x999, 5},
                                {CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, 640u << 16 | 360}});
  EXPECT_EQ(video_decoder_configure(&h.codec, &c), ERROR_SUCCESS);
  EXPECT_EQ(h.ctx()->max_rate_kbps, 512u);
  EXPECT_EQ(h.ctx()->max_width, 640);
  EXPECT_EQ(h.ctx()->max_height, 360);
  EXPECT_TRUE(log.has("Ignoring non-fatal error (2)."));
  for (uint32_t size : {2064u << 16 | 1152, 2048u << 16 | 1168, 0u}) {
    codec_config_t big = config_of({{CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, size}});
    EXPECT_EQ(video_decoder_configure(&h.codec, &big), ERROR_INVALID_ARGUMENT) << std::hex << size;
  }
  codec_config_t largest = config_of({{CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, 2048u << 16 | 1152}});
  EXPECT_EQ(video_decoder_configure(&h.codec, &largest), ERROR_SUCCESS);
  EXPECT_EQ(video_decoder_set_parameter(&h.codec, "max_images_outstanding", "7"), ERROR_SUCCESS);
  EXPECT_EQ(video_decoder_init(&h.codec), ERROR_SUCCESS);
}

TEST(H263DecoderCodec, MemoryPlanFitsTheDefaultInOnePage) {
  h263_decode_plan_t plan;
  ASSERT_TRUE(h263_decode_plan(704, 576, 1, &plan));
  EXPECT_EQ(plan.mb_count, 1584);
  EXPECT_EQ(plan.pictures, 4);
  EXPECT_EQ(plan.pages, 1);
  ASSERT_TRUE(h263_decode_plan(2048, 1152, 7, &plan));
  EXPECT_LE(plan.pages, 8);
  EXPECT_FALSE(h263_decode_plan(704, 576, 8, &plan));
  codec_holder h;
  ASSERT_EQ(video_decoder_init(&h.codec), ERROR_SUCCESS);
  EXPECT_EQ(h.ctx()->pages[1], nullptr);
}

TEST(H263DecoderCodec, StaticCpuSetsStartAtMostSixteenWorkers) {
  codec_holder h;
  qz_cpu_set cpus;
  qz_cpu_set_init(&cpus);
  for (int i = 0; i < 24; i++) qz_cpu_set_set(&cpus, i, true);
  EXPECT_EQ(video_decoder_set_cpus(&h.codec, &cpus), ERROR_SUCCESS);
  qz_cpu_set_destroy(&cpus);
  ASSERT_EQ(video_decoder_init(&h.codec), ERROR_SUCCESS);
  EXPECT_EQ(h.ctx()->workers_started, 16);
  char stats[512];
  ASSERT_EQ(video_decoder_get_parameter(&h.codec, "debug_stats", stats, sizeof stats), ERROR_SUCCESS);
  EXPECT_NE(std::string(stats).find("Threading: static 16\n"), std::string::npos) << stats;
  EXPECT_EQ(std::string(stats).rfind("H.263 decoder\nConfig:  max size 704x576 max rate 0kbps packetisation 0\n", 0), 0u);
  EXPECT_EQ(video_decoder_get_parameter(&h.codec, "debug_stats", stats, 40), ERROR_OUT_OF_MEMORY);
}

TEST(H263DecoderCodec, DecodingBeforeInitIsNotAllowed) {
  codec_holder h;
  h263_decode_context_t *ctx = h.ctx();
  uint8_t data[16] = {};
  lump_t lump{};
  lump.data = data;
  lump.end_bit = 64;
  lump.flags = 3;
  EXPECT_EQ(h263_decode_lump(ctx, &lump, 0, 0), ERROR_NOT_ALLOWED);
}

TEST(H263DecoderCodec, ResourcesFollowTheLargestMacroblockRate) {
  codec_config_t c{};
  c.count = 1;
  c.params[0].id = CODEC_P_VIDEO_IMAGE_SIZE;
  c.params[0].type = CODEC_PARAM_IMAGE_SIZE;
  c.params[0].value.image_size = {352u << 16 | 288, 30, 0};
  video_codec_resources_t out{};
  ASSERT_EQ(video_decoder_resources_required(VIDEO_CODEC_H263, 3, 0, &c, &out), ERROR_SUCCESS);
  EXPECT_EQ(out.words[0], 396u * 30 / 4000);
  EXPECT_EQ(out.words[1], 100u);
  ASSERT_EQ(video_decoder_resources_required(VIDEO_CODEC_H263, 1, 0, &c, &out), ERROR_SUCCESS);
  EXPECT_EQ(out.words[0], 1u);
  EXPECT_EQ(out.words[2], 2u);
}

}  // namespace
