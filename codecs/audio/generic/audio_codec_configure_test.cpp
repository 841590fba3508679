// Codec configurations applied to instances: validation with its log lines,
// the order parameters reach a plug-in, default configurations byte for
// byte, single values from a blob, and resource estimates.

#include "codecs/audio/generic/audio_codec_configure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/audio/generic/resources_required.h"
#include "tests/support/audio_codec_instance.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"

namespace {

// A plug-in that records every parameter it is given, put into a slot for
// the length of a test and the slot's own descriptors put back after.
std::vector<std::string> recorded;

error_code recorder_create(audio_codec_t *codec, uint32_t) {
  codec->state = &recorded;
  return ERROR_SUCCESS;
}
error_code recorder_set(audio_codec_t *, const char *name, const char *value) {
  recorded.push_back(std::string(name) + "=" + value);
  return ERROR_SUCCESS;
}
error_code recorder_get(audio_codec_t *, const char *name, char *buffer, size_t size) {
  if (std::string(name) == "rtp_payload_type") return snprintf(buffer, size, "116") < 0 ? ERROR_UNKNOWN : ERROR_SUCCESS;
  if (std::string(name) == "bitrate") return snprintf(buffer, size, "64000") < 0 ? ERROR_UNKNOWN : ERROR_SUCCESS;
  if (std::string(name) == "frame_size") return snprintf(buffer, size, "10") < 0 ? ERROR_UNKNOWN : ERROR_SUCCESS;
  return ERROR_NOT_SUPPORTED;
}
error_code recorder_done(audio_codec_t *codec) {
  codec->state = nullptr;
  return ERROR_SUCCESS;
}

struct recorder_slot {
  uint32_t id;
  audio_codec_ops_t saved_encoder, saved_decoder;
  explicit recorder_slot(uint32_t slot) : id(slot) {
    saved_encoder = audio_encoder_list[id];
    saved_decoder = audio_decoder_list[id];
    audio_codec_ops_t ops{};
    ops.nice_name = "Recorder";
    ops.name = "recorder";
    ops.create = recorder_create;
    ops.set_parameter = recorder_set;
    ops.get_parameter = recorder_get;
    ops.init = recorder_done;
    ops.destroy = recorder_done;
    audio_encoder_register(id, &ops);
    audio_decoder_register(id, &ops);
    recorded.clear();
  }
  ~recorder_slot() {
    audio_encoder_register(id, &saved_encoder);
    audio_decoder_register(id, &saved_decoder);
  }
};

void add(codec_config_t *set, uint32_t id, uint32_t value) {
  codec_param_t &p = set->params[set->count++];
  p = codec_param_t{};
  p.id = id;
  p.type = id == CODEC_P_AAC_SBR ? CODEC_PARAM_BOOL : CODEC_PARAM_UINT32;
  p.length = 4;
  if (p.type == CODEC_PARAM_BOOL)
    p.value.boolean = static_cast<uint8_t>(value);
  else
    p.value.u32 = value;
}

void add_bytes(codec_config_t *set, uint32_t id, std::vector<uint8_t> bytes) {
  codec_param_t &p = set->params[set->count++];
  p = codec_param_t{};
  p.id = id;
  p.type = CODEC_PARAM_BYTES;
  p.length = bytes.size();
  memcpy(p.value.bytes, bytes.data(), bytes.size());
}

std::string blob_hex(const codec_config_t &set) {
  uint8_t blob[1024];
  size_t length = sizeof blob;
  EXPECT_EQ(codec_config_blob(&set, blob, &length), ERROR_SUCCESS);
  return hex_text(blob, length);
}

TEST(AudioCodecConfigure, ParametersReachThePluginAsTextInTheSetsOrder) {
  recorder_slot slot(AUDIO_CODEC_TRIVIAL);
  log_capture logs;
  audio_codec_instance dec(AUDIO_CODEC_TRIVIAL, false);
  codec_config_t set{};
  add(&set, CODEC_P_AUDIO_FRAME_SIZE, 20);
  add(&set, CODEC_P_PAYLOAD_TYPE, 101);
  add(&set, CODEC_P_AUDIO_BITRATE, 4294967295u);
  add(&set, CODEC_P_AUDIO_SAMPLE_RATE, 16000);
  ASSERT_EQ(audio_decoder_configure_2(&dec.codec, &set), ERROR_SUCCESS);
  EXPECT_EQ(recorded, (std::vector<std::string>{"frame_size=20", "rtp_payload_type=101", "bitrate=4294967295",
                                                "sample_rate=16000"}));
  EXPECT_TRUE(logs.has("setting frame_size = 20"));

  // The same through a blob, with the set logged.
  recorded.clear();
  uint8_t blob[256];
  size_t length = sizeof blob;
  ASSERT_EQ(codec_config_blob(&set, blob, &length), ERROR_SUCCESS);
  ASSERT_EQ(audio_decoder_configure(&dec.codec, blob, length), ERROR_SUCCESS);
  EXPECT_EQ(recorded.size(), 4u);
  EXPECT_TRUE(logs.has("CODEC_P_AUDIO_FRAME_SIZE=20"));

  // A blob that does not parse applies nothing and gives the parser's error.
  recorded.clear();
  blob[0] = 0x7F;
  EXPECT_EQ(audio_decoder_configure(&dec.codec, blob, length), ERROR_SYNTAX);
  EXPECT_TRUE(recorded.empty());
}

TEST(AudioCodecConfigure, StreamMuxConfigReachesTheDecoderAsHex) {
  recorder_slot slot(AUDIO_CODEC_AAC);
  audio_codec_instance dec(AUDIO_CODEC_AAC, false);
  codec_config_t set{};
  add(&set, CODEC_P_PAYLOAD_TYPE, 116);
  add_bytes(&set, CODEC_P_AAC_STREAM_MUX_CONFIG, {0x40, 0x01, 0x73, 0x1A, 0x00, 0x00, 0x00});
  ASSERT_EQ(audio_decoder_configure_2(&dec.codec, &set), ERROR_SUCCESS);
  EXPECT_EQ(recorded, (std::vector<std::string>{"rtp_payload_type=116", "stream_mux_config=4001731a000000"}));
  // A truth value arrives as 0 or 1.
  recorder_slot eld(AUDIO_CODEC_AAC_ELD);
  audio_codec_instance enc(AUDIO_CODEC_AAC_ELD, true);
  codec_config_t eld_set{};
  add(&eld_set, CODEC_P_PAYLOAD_TYPE, 96);
  add(&eld_set, CODEC_P_AUDIO_SAMPLE_RATE, 48000);
  add(&eld_set, CODEC_P_AUDIO_BITRATE, 64000);
  add(&eld_set, CODEC_P_AUDIO_FRAME_SIZE, 10);
  add(&eld_set, CODEC_P_AAC_SBR, 1);
  ASSERT_EQ(audio_encoder_configure_2(&enc.codec, &eld_set), ERROR_SUCCESS);
  EXPECT_EQ(recorded.back(), "sbr=1");
}

TEST(AudioCodecConfigure, ValidationRefusesBeforeApplyingAnything) {
  log_capture logs;
  audio_codec_instance enc(AUDIO_CODEC_G711A, true);
  codec_config_t set;
  ASSERT_EQ(audio_codec_config_build(96, 8000, 64000, 20, &set), ERROR_SUCCESS);
  add(&set, CODEC_P_AAC_SBR, 1);
  EXPECT_EQ(audio_encoder_configure_2(&enc.codec, &set), ERROR_UNKNOWN);
  EXPECT_TRUE(logs.has("invalid parameter, index 4, CODEC_P_AAC_SBR"));
  EXPECT_EQ(enc.get("rtp_payload_type"), "8");
  EXPECT_EQ(enc.get("frame_size"), "10");

  struct {
    uint32_t id;
    bool encoder;
    std::vector<uint32_t> params;
    const char *line;
  } cases[] = {
      {AUDIO_CODEC_AAC, true, {256, 512, 514, 513}, "invalid parameter, index 1, CODEC_P_AUDIO_SAMPLE_RATE"},
      {AUDIO_CODEC_AAC_ELD, true, {256, 512, 514, 513}, "parameter not found, CODEC_P_AAC_SBR"},
      {AUDIO_CODEC_SILK, true, {256}, "no configuration parameters known for codec 8"},
      {AUDIO_CODEC_SILK, false, {256}, "no configuration parameters known for codec 8"},
      {AUDIO_CODEC_G722, false, {256, 512, 514, 513, 256}, "duplicate parameter, CODEC_P_PAYLOAD_TYPE"},
      {AUDIO_CODEC_ILBC, false, {256}, "parameter not found, CODEC_P_AUDIO_FRAME_SIZE"},
      {AUDIO_CODEC_G7221, true, {256, 512, 514, 513}, "parameter not found, CODEC_P_G7221_ENDIANNESS"},
  };
  for (const auto &c : cases) {
    codec_config_t s{};
    for (uint32_t p : c.params) add(&s, p, 1);
    EXPECT_EQ(audio_codec_config_validate(c.id, c.encoder, &s), ERROR_UNKNOWN) << c.line;
    EXPECT_TRUE(logs.has(c.line)) << c.line;
  }
  codec_config_t ilbc{};
  add(&ilbc, CODEC_P_AUDIO_FRAME_SIZE, 30);
  add(&ilbc, CODEC_P_PAYLOAD_TYPE, 97);
  EXPECT_EQ(audio_codec_config_validate(AUDIO_CODEC_ILBC, true, &ilbc), ERROR_SUCCESS);
}

TEST(AudioCodecConfigure, APluginRefusalKeepsWhatCameBefore) {
  log_capture logs;
  audio_codec_instance enc(AUDIO_CODEC_G711A, true);
  codec_config_t set;
  ASSERT_EQ(audio_codec_config_build(96, 16000, 64000, 20, &set), ERROR_SUCCESS);
  EXPECT_EQ(audio_encoder_configure_2(&enc.codec, &set), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(logs.has("g711a: error setting sample_rate"));
  EXPECT_EQ(enc.get("rtp_payload_type"), "96");
  EXPECT_EQ(enc.get("frame_size"), "10");
  ASSERT_EQ(audio_codec_config_build(97, 8000, 64000, 20, &set), ERROR_SUCCESS);
  EXPECT_EQ(audio_encoder_configure_2(&enc.codec, &set), ERROR_SUCCESS);
  EXPECT_EQ(enc.get("frame_size"), "20");
  EXPECT_EQ(enc.get("rtp_payload_type"), "97");
}

TEST(AudioCodecConfigure, DefaultConfigurationsByteForByte) {
  uint8_t blob[256];
  size_t length = sizeof blob;
  ASSERT_EQ(audio_codec_config_build_default(AUDIO_CODEC_G711A, true, blob, &length), ERROR_SUCCESS);
  EXPECT_EQ(hex_text(blob, length),
            "0000010000000004" "00000008" "0000020000000004" "00001f40" "0000020200000004" "0000fa00"
            "0000020100000004" "0000000a");
  length = sizeof blob;
  ASSERT_EQ(audio_codec_config_build_default(AUDIO_CODEC_G722, false, blob, &length), ERROR_SUCCESS);
  codec_config_t g722;
  ASSERT_EQ(audio_codec_config_build(9, 16000, 64000, 10, &g722), ERROR_SUCCESS);
  EXPECT_EQ(hex_text(blob, length), blob_hex(g722));
  {
    // A stand-in in the AAC slots answers the numbers the test fixes.
    recorder_slot slot(AUDIO_CODEC_AAC);
    log_capture logs;
    length = sizeof blob;
    ASSERT_EQ(audio_codec_config_build_default(AUDIO_CODEC_AAC, false, blob, &length), ERROR_SUCCESS);
    EXPECT_EQ(hex_text(blob, length), "0000010000000004" "00000074" "0000060000000007" "4001731a000000");
    EXPECT_TRUE(logs.has("magic"));
    length = sizeof blob;
    ASSERT_EQ(audio_codec_config_build_default(AUDIO_CODEC_AAC, true, blob, &length), ERROR_SUCCESS);
    EXPECT_EQ(hex_text(blob, length), "0000010000000004" "00000074" "0000020200000004" "0000fa00"
                                      "0000020100000004" "0000000a");
    // A parameter the codec cannot report is left out.
    recorder_slot eld(AUDIO_CODEC_AAC_ELD);
    length = sizeof blob;
    ASSERT_EQ(audio_codec_config_build_default(AUDIO_CODEC_AAC_ELD, true, blob, &length), ERROR_SUCCESS);
    EXPECT_TRUE(logs.has("get_param sample_rate for recorder failed"));
    EXPECT_TRUE(logs.has("get_param sbr for recorder failed"));
    EXPECT_EQ(length, 3u * 12);
  }
  log_capture logs;
  length = sizeof blob;
  EXPECT_EQ(audio_codec_config_build_default(AUDIO_CODEC_SILK, true, blob, &length), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(logs.has("No codec spec for 8-"));
  EXPECT_EQ(audio_codec_config_build_default(AUDIO_CODEC_TRIVIAL, true, blob, &length), ERROR_UNKNOWN);
  EXPECT_TRUE(logs.has("codec_create, 1"));
  // The AAC plug-in itself answers once its slot is back.
  EXPECT_EQ(audio_codec_config_build_default(AUDIO_CODEC_AAC, false, blob, &length), ERROR_SUCCESS);
  length = 47;
  EXPECT_EQ(audio_codec_config_build_default(AUDIO_CODEC_G711U, false, blob, &length), ERROR_OUT_OF_MEMORY);
}

TEST(AudioCodecConfigure, FindParam) {
  codec_config_t set{};
  add(&set, CODEC_P_PAYLOAD_TYPE, 0x01020304);
  add_bytes(&set, CODEC_P_AAC_STREAM_MUX_CONFIG, {0x40, 0x01, 0x73});
  uint8_t blob[256];
  size_t length = sizeof blob;
  ASSERT_EQ(codec_config_blob(&set, blob, &length), ERROR_SUCCESS);
  uint8_t out[16] = {};
  EXPECT_EQ(audio_codec_config_find_param(blob, length, CODEC_P_AUDIO_FRAME_SIZE, out), ERROR_NOT_FOUND);
  uint32_t pt = 0;
  ASSERT_EQ(audio_codec_config_find_param(blob, length, CODEC_P_PAYLOAD_TYPE, &pt), ERROR_SUCCESS);
  EXPECT_EQ(pt, 0x01020304u);
  memset(out, 0xEE, sizeof out);
  ASSERT_EQ(audio_codec_config_find_param(blob, length, CODEC_P_AAC_STREAM_MUX_CONFIG, out), ERROR_SUCCESS);
  EXPECT_EQ(hex_text(out, 4), "400173ee");
  EXPECT_EQ(audio_codec_config_find_param(blob, length - 1, CODEC_P_PAYLOAD_TYPE, out), ERROR_UNKNOWN);
}

TEST(AudioCodecResources, EstimateDependsOnThePlatform) {
  codec_config_t set;
  ASSERT_EQ(audio_codec_config_build(8, 8000, 64000, 10, &set), ERROR_SUCCESS);
  struct {
    uint32_t platform;
    error_code rc;
    uint32_t needed;
  } cases[] = {{3, ERROR_SUCCESS, 5}, {4, ERROR_SUCCESS, 5}, {1, ERROR_SUCCESS, 30}, {2, ERROR_SUCCESS, 30},
               {5, ERROR_INVALID_ARGUMENT, 77}, {0, ERROR_INVALID_ARGUMENT, 77}};
  for (const auto &c : cases) {
    codec_resources_t estimate{};
    estimate.needed = 77;
    EXPECT_EQ(audio_encoder_resources_required(AUDIO_CODEC_G711A, c.platform, 0, &set, &estimate), c.rc);
    EXPECT_EQ(estimate.needed, c.needed);
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(estimate.unit, 100u);
    }
  }
  log_capture logs;
  codec_config_t lacking{};
  add(&lacking, CODEC_P_PAYLOAD_TYPE, 8);
  add(&lacking, CODEC_P_AUDIO_SAMPLE_RATE, 8000);
  add(&lacking, CODEC_P_AUDIO_FRAME_SIZE, 10);
  codec_resources_t estimate{};
  EXPECT_EQ(audio_encoder_resources_required(AUDIO_CODEC_G711A, 3, 0, &lacking, &estimate), ERROR_UNKNOWN);
  EXPECT_TRUE(logs.has("Invalid config"));
  EXPECT_TRUE(logs.has("parameter not found, CODEC_P_AUDIO_BITRATE"));
  EXPECT_EQ(audio_decoder_resources_required(AUDIO_CODEC_G711A, 3, 0, &set, &estimate), ERROR_SUCCESS);
}

}  // namespace
