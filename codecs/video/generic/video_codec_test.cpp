#include "codecs/video/generic/video_codec.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/log_capture.h"

namespace {

// Lines with the prefix they were logged under.
struct prefixed_capture {
  std::mutex lock;
  std::vector<std::string> lines;
  debug_output *output;
  prefixed_capture() {
    output = debug_output_open_external("prefixed", callback, this);
    debug_set_all(output, DEBUG_LEVEL_TRACE);
  }
  ~prefixed_capture() { debug_output_close(output); }
  static void callback(void *data, int32_t, const char *prefix, int64_t, int32_t, const char *,
                       int32_t, int32_t, const char *, int, const char *, const char *message) {
    auto *self = static_cast<prefixed_capture *>(data);
    std::lock_guard<std::mutex> g(self->lock);
    self->lines.push_back(std::string(prefix ? prefix : "") + message);
  }
  bool has(const std::string &text) {
    std::lock_guard<std::mutex> g(lock);
    for (const auto &l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

constexpr uint32_t kTestId = 9;

error_code test_encoder_create(video_codec_t *codec, uint32_t id) {
  if (id != kTestId) return ERROR_INVALID_ARGUMENT;
  codec->priv = nullptr;
  return ERROR_SUCCESS;
}
void test_encoder_next(video_codec_t *, int lines) {
  QZ_INFO(DEBUG_VIDEO, "coding with %d lines", lines);
}
error_code test_decoder_create(video_codec_t *, uint32_t id) {
  return id == kTestId || id == 10 ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
}
error_code test_decoder_init(video_codec_t *) { return ERROR_TRY_AGAIN; }

TEST(VideoCodecRegistry, MergesHalvesAndLooksUp) {
  video_codec_ops_t encoder{};
  encoder.nice_name = "Test Encoder";
  encoder.name = "test";
  encoder.encoder_create = test_encoder_create;
  encoder.encoder_next = test_encoder_next;
  video_codec_ops_t decoder{};
  decoder.nice_name = "Test Decoder";
  decoder.name = "test-dec";
  decoder.decoder_create = test_decoder_create;
  decoder.decoder_init = test_decoder_init;
  ASSERT_EQ(video_codec_register(kTestId, &encoder), ERROR_SUCCESS);
  ASSERT_EQ(video_codec_register(kTestId, &decoder), ERROR_SUCCESS);
  EXPECT_STREQ(codec_list[kTestId].nice_name, "Test Encoder");
  EXPECT_EQ(codec_list[kTestId].decoder_init, test_decoder_init);
  EXPECT_EQ(video_codec_id_by_name("test"), kTestId);
  EXPECT_EQ(video_codec_id_by_name("test-dec"), 0u);
  EXPECT_EQ(video_codec_id_by_name("nothing"), 0u);
  EXPECT_STREQ(video_codec_name_of_id(kTestId), "test");
  EXPECT_EQ(video_codec_name_of_id(15), nullptr);
  EXPECT_EQ(video_codec_name_of_id(0xFFFFFFFF), nullptr);

  // Ids outside the table are refused, not written past it.
  for (uint32_t bad : {0u, 15u, 1000u}) {
    EXPECT_EQ(video_codec_register(bad, &encoder), ERROR_INVALID_ARGUMENT);
    video_codec_t codec{};
    EXPECT_EQ(video_encoder_create(&codec, bad), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(video_decoder_init(&codec), ERROR_INVALID_ARGUMENT);
  }

  log_capture logs(DEBUG_LEVEL_INFO);
  video_codec_print_registered(DEBUG_LEVEL_INFO);
  EXPECT_TRUE(logs.has("registered codecs:"));
  EXPECT_TRUE(logs.has("          test (             Test Encoder) ENC DEC    "));
}

TEST(VideoCodecRegistry, DispatchPrefixAndMissingSlots) {
  video_codec_ops_t decoder_only{};
  decoder_only.name = "decoder-only";
  decoder_only.decoder_create = test_decoder_create;
  ASSERT_EQ(video_codec_register(10, &decoder_only), ERROR_SUCCESS);

  log_capture logs(DEBUG_LEVEL_ERROR);
  video_codec_t codec{};
  EXPECT_EQ(video_encoder_create(&codec, 10), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(logs.has("decoder-only does not implement encode."));
  EXPECT_EQ(video_decoder_create(&codec, 10), ERROR_SUCCESS);
  EXPECT_EQ(video_decoder_configure(&codec, nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(logs.has("(id 10) has null decoder_configure."));
  EXPECT_EQ(video_decoder_resources_required(10, 0, 0, nullptr, nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(logs.has("decoder-only does not implement resources required"));

  rtp_lump_info_t info{};
  info.more = info.produced = info.finished = true;
  EXPECT_EQ(lumps_to_rtp(&codec, nullptr, 1, 1, nullptr, &info), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(info.more || info.produced || info.finished);
  EXPECT_TRUE(logs.has("does not have packetisation rule."));
  EXPECT_EQ(rtp_to_lumps(&codec, nullptr, nullptr, nullptr), ERROR_NOT_SUPPORTED);

  video_codec_ops_t encoder{};
  encoder.name = "test";
  encoder.encoder_create = test_encoder_create;
  encoder.encoder_next = test_encoder_next;
  video_codec_register(kTestId, &encoder);
  prefixed_capture lines;
  debug_set_thread_num(3);  // prefixes are kept per numbered thread
  debug_prefix_set("outer: ");
  video_codec_t enc{};
  ASSERT_EQ(video_encoder_create_with_debug_prefix(&enc, kTestId, "camera 2"), ERROR_SUCCESS);
  video_encoder_next(&enc, 720);
  EXPECT_TRUE(lines.has("outer: camera 2: coding with 720 lines"));
  char prefix[128];
  debug_prefix_get(prefix, sizeof(prefix));
  EXPECT_STREQ(prefix, "outer: ");
  debug_prefix_set("");

  // A long prefix is cut, not overrun.
  std::string long_prefix(300, 'p');
  ASSERT_EQ(video_encoder_create_with_debug_prefix(&enc, kTestId, long_prefix.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(strlen(enc.debug_prefix), 127u);
  debug_set_thread_num(-1);
}

TEST(VideoCodecRegistry, RtpTimestampIn90kHz) {
  // One second of ticks is 90000 units.
  EXPECT_EQ(video_rtp_timestamp(1000000 * time_internal_clock_mhz), 90000u);
}

}  // namespace
