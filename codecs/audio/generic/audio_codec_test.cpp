// The registry: lookups by id and name, the listing, and creation through
// empty slots.

#include "codecs/audio/generic/audio_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

TEST(AudioCodecRegistry, LookupByNameAndId) {
  struct {
    const char *name;
    uint32_t id;
  } cases[] = {{"g722", 4}, {"aac_eld", 12}, {"ilbc", 9}, {"aac", 7}, {"G.722", 0}, {"", 0}, {"AAC", 0}};
  for (const auto &c : cases) EXPECT_EQ(audio_codec_id_by_name(c.name), c.id) << c.name;
  EXPECT_EQ(audio_codec_id_by_name(nullptr), 0u);
  EXPECT_EQ(audio_codec_name_of_id(13), nullptr);
  EXPECT_EQ(audio_codec_name_of_id(5), nullptr);
  EXPECT_EQ(audio_codec_name_of_id(0), nullptr);
  EXPECT_STREQ(audio_codec_name_of_id(12), "aac_eld");
  EXPECT_STREQ(audio_codec_nice_name_of_id(7), "AAC-LD");
  EXPECT_STREQ(audio_codec_nice_name_of_id(9), "iLBC");
  EXPECT_EQ(audio_codec_nice_name_of_id(200), nullptr);
}

TEST(AudioCodecRegistry, EmptySlotsRefuseCreationAndKeepTheId) {
  log_capture logs;
  for (uint32_t id : {0u, 1u, 5u, 6u, 8u, 10u, 11u, 13u, 4096u}) {
    audio_codec_t codec{};
    EXPECT_EQ(audio_encoder_create(&codec, id), ERROR_UNKNOWN);
    EXPECT_EQ(codec.id, id);
    EXPECT_TRUE(logs.has("No such encoder id: " + std::to_string(id)));
    codec = audio_codec_t{};
    EXPECT_EQ(audio_decoder_create(&codec, id), ERROR_UNKNOWN);
    EXPECT_EQ(codec.id, id);
    EXPECT_TRUE(logs.has("No such decoder id: " + std::to_string(id)));
  }
}

TEST(AudioCodecRegistry, AacCodecsCreateInstancesOfTheirOwn) {
  for (uint32_t id : {7u, 12u}) {
    audio_codec_t encoder{};
    ASSERT_EQ(audio_encoder_create(&encoder, id), ERROR_SUCCESS);
    EXPECT_NE(encoder.state, nullptr);
    audio_codec_t decoder{};
    ASSERT_EQ(audio_decoder_create(&decoder, id), ERROR_SUCCESS);
    EXPECT_NE(decoder.state, nullptr);
    EXPECT_EQ(audio_encoder_destroy(&encoder), ERROR_SUCCESS);
    EXPECT_EQ(audio_decoder_destroy(&decoder), ERROR_SUCCESS);
  }
}

TEST(AudioCodecRegistry, ListingShowsEveryRegisteredCodec) {
  log_capture logs;
  audio_codec_print_registered(DEBUG_LEVEL_INFO);
  std::vector<std::string> lines = logs.take();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "List of all codecs:");
  const char *names[] = {"g711a", "g711u", "g722", "aac", "ilbc", "aac_eld"};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_NE(lines[i + 1].find(names[i]), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find("ENC DEC"), std::string::npos) << lines[i + 1];
  }
  EXPECT_EQ(lines[3], "      g722 (                    G.722) ENC DEC");
  audio_codec_print_registered(6);
  EXPECT_TRUE(logs.take().empty());
}

}  // namespace
