/*
 * Exercises parameter sets through their blob and text forms. Hand-built blobs and strings pin
 * down exact results, counts and log messages, including those for malformed input. Random sets
 * from a fixed seed are then encoded, parsed back and compared, first as blobs and then as text.
 * The last test covers equality, look-up, copying, validation and the printers. Log checks go
 * through log_capture objects that are created before the calls they observe.
 */
#include "codecs/generic/codec_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// The declared length is independent of the words that follow, so a case can state a false one:
// record(0x100, 0xFFFFFFFF, {}) is a bare 8-byte header.
bytes record(uint32_t id, uint32_t length, std::vector<uint32_t> words) {
  bytes out;
  auto be = [&](uint32_t v) {
    // Shifts of 24, 16, 8 and 0 emit the high byte first, without relying on the writer under
    // test.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  be(id);
  be(length);
  for (uint32_t w : words) be(w);
  return out;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CodecConfigBlob, PartVectors) {
  // A null log means that no message is checked. The counts show that parsing goes on past a bad
  // record: the boolean 2 sits between two good records and count is still 2. Ids are logged in
  // decimal, so 0x301 appears as 769 and 0x123 as 291.
  struct {
    const char *what;
    bytes blob;
    error_code result;
    uint64_t count;
    const char *log;
  } cases[] = {
      {"payload type", record(0x100, 4, {96}), ERROR_SUCCESS, 1, nullptr},
      {"bool 2", cat({record(0x100, 4, {96}), record(0x301, 4, {2}), record(0x303, 4, {1})}),
       ERROR_UNKNOWN, 2, "error 1 parsing parameter CODEC_P_VIDEO_RTCP_PLI (769)"},
      {"unknown id", cat({record(0x123, 4, {1}), record(0x100, 4, {97})}), ERROR_SYNTAX, 1,
       "unknown parameter id 291."},
      {"seven bytes", bytes(7, 0), ERROR_UNKNOWN, 0, "7 bytes not enough for type+length"},
      {"long value", cat({record(0x100, 4, {96}), record(0x100, 0xFFFFFFFF, {})}), ERROR_UNKNOWN, 1,
       "not enough data left in buffer (0 bytes) for object of length -1."},
      {"bytes too long", record(0x600, 20, {1, 2, 3, 4, 5}), ERROR_OUT_OF_MEMORY, 0, nullptr},
      {"wrong length", record(0x302, 8, {1, 2}), ERROR_UNKNOWN, 0, nullptr},
  };
  for (const auto &c : cases) {
    log_capture logs(DEBUG_LEVEL_WARNING);
    codec_config_t config;
    EXPECT_EQ(codec_config_parse(&config, c.blob.data(), c.blob.size()), c.result) << c.what;
    EXPECT_EQ(config.count, c.count) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.has(c.log)) << c.what;
    }
  }
  codec_config_t config;
  bytes pt = record(0x100, 4, {96});
  ASSERT_EQ(codec_config_parse(&config, pt.data(), pt.size()), ERROR_SUCCESS);
  EXPECT_EQ(config.params[0].value.u32, 96u);
  // Exactly one UINT32 record: 8 bytes of header and 4 of value.
  uint8_t out[12];
  size_t size = sizeof(out);
  ASSERT_EQ(codec_config_blob(&config, out, &size), ERROR_SUCCESS);
  EXPECT_EQ(bytes(out, out + size), pt);
  // One byte short must fail and leave size at the capacity passed in, not at a partial count.
  size = 11;
  EXPECT_EQ(codec_config_blob(&config, out, &size), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(size, 11u);
}

TEST(CodecConfigBlob, SixtyFiveRecordsKeepSixtyFour) {
  bytes blob;
  // Each record is 12 bytes, so 64 of them use 768 of the 780 and the last 12 are reported as
  // trailing.
  for (int i = 0; i < 65; i++) {
    bytes r = record(0x100, 4, {static_cast<uint32_t>(i)});
    blob.insert(blob.end(), r.begin(), r.end());
  }
  log_capture logs(DEBUG_LEVEL_WARNING);
  codec_config_t config;
  EXPECT_EQ(codec_config_parse(&config, blob.data(), blob.size()), ERROR_UNKNOWN);
  EXPECT_EQ(config.count, 64u);
  EXPECT_TRUE(logs.has("trailing data (12 bytes)."));
}

// Builds sets that both encoders should accept. Ids may repeat, which the blob and text forms
// allow; only codec_config_validate refuses duplicates.
codec_config_t random_config(std::mt19937 &rng_) {
  auto rng = [&] { return static_cast<uint32_t>(rng_()); };
  codec_config_t config{};
  // Ranges from 0 to 64, so both the empty and the full set can come up.
  config.count = rng() % 65;
  for (uint64_t i = 0; i < config.count; i++) {
    // Picks rows 1 to 34, which leaves out row 0, CODEC_P_NONE. Adding a catalogue row means
    // raising the 34.
    const auto &info = config_param_list[1 + rng() % 34];
    codec_param_t &p = config.params[i];
    p.id = info.id;
    p.type = info.type;
    switch (info.type) {
      case CODEC_PARAM_UINT32: p.value.u32 = rng(); p.length = 4; break;
      case CODEC_PARAM_BOOL: p.value.boolean = rng() & 1; p.length = 4; break;
      case CODEC_PARAM_BYTES:
        // From 0 to 16 bytes, both limits included.
        p.length = rng() % 17;
        for (uint64_t b = 0; b < p.length; b++) p.value.bytes[b] = static_cast<uint8_t>(rng());
        break;
      default:
        // The bit rate is a multiple of 1000 and at most 99999000, well inside 32 bits.
        p.value.image_size = {rng(), rng() % 1000, (rng() % 100000) * 1000};
        p.length = 12;
    }
  }
  return config;
}

TEST(CodecConfig, RandomSetsRoundTripBlobAndText) {
  // The fixed seed gives the same 300 sets on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 300; n++) {
    codec_config_t config = random_config(rng);
    // The largest record is 8 bytes of header and 16 of value, so 24 bytes for each of 64 slots
    // always suffices.
    std::vector<uint8_t> blob(64 * 24);
    size_t size = blob.size();
    ASSERT_EQ(codec_config_blob(&config, blob.data(), &size), ERROR_SUCCESS);
    codec_config_t parsed;
    ASSERT_EQ(codec_config_parse(&parsed, blob.data(), size), ERROR_SUCCESS);
    EXPECT_TRUE(codec_config_equal(&config, &parsed));
    // Encoding the parsed set again must give identical bytes, which catches differences that
    // codec_config_equal ignores, such as the stored length of a UINT32.
    std::vector<uint8_t> again(64 * 24);
    size_t size2 = again.size();
    ASSERT_EQ(codec_config_blob(&parsed, again.data(), &size2), ERROR_SUCCESS);
    ASSERT_EQ(bytes(blob.begin(), blob.begin() + size), bytes(again.begin(), again.begin() + size2));

    // Text: name=value items; "auto" and an empty byte string have no text
    // form, so sets with them are skipped.
    std::string text;
    bool has_auto = false;
    for (uint64_t i = 0; i < config.count; i++) {
      char value[256];
      codec_config_param_value_sprint(value, sizeof(value), &config.params[i]);
      has_auto |= strcmp(value, "auto") == 0 || value[0] == '\0';
      text += std::string(i ? "," : "") + codec_config_param_name(config.params[i].id) + "=" + value;
    }
    if (has_auto || text.size() >= CODEC_CONFIG_TEXT_MAX) continue;
    codec_config_t from_text{};
    ASSERT_EQ(codec_config_parse_ascii(&from_text, text.c_str()), ERROR_SUCCESS) << text;
    for (uint64_t i = 0; i < config.count; i++) {
      codec_param_t expect = config.params[i];
      // The text carries whole kbit/s and 16-bit sides.
      if (expect.type == CODEC_PARAM_IMAGE_SIZE) continue;
      EXPECT_TRUE(codec_config_params_equal(&expect, &from_text.params[i])) << text;
    }
  }
}

TEST(CodecConfigText, PartVectorsAndBounds) {
  codec_config_t config{};
  // The comma and the space after it act as one separator; no empty item arises between them.
  ASSERT_EQ(codec_config_parse_ascii(&config, "CODEC_P_AAC_SBR=TRUE, CODEC_P_PAYLOAD_TYPE=97"),
            ERROR_SUCCESS);
  EXPECT_EQ(config.count, 2u);
  EXPECT_EQ(config.params[0].value.boolean, 1);
  EXPECT_EQ(config.params[1].value.u32, 97u);

  ASSERT_EQ(codec_config_parse_ascii(&config, "CODEC_P_VIDEO_IMAGE_SIZE=1280x720@30fps[1500kbit/s]"),
            ERROR_SUCCESS);
  char text[64];
  // The result is the number of characters without the terminator.
  EXPECT_EQ(codec_config_param_value_sprint(text, sizeof(text), &config.params[0]), 26);
  EXPECT_STREQ(text, "1280x720@30fps[1500kbit/s]");
  EXPECT_EQ(config.params[0].value.image_size.bit_rate, 1500000u);

  // The zeroed type is CODEC_PARAM_UINT32, so it need not be set for the second, numeric print.
  codec_param_t fec{};
  fec.id = CODEC_P_QZV_FEC_LEVEL;
  fec.value.u32 = 4294967295u;
  codec_config_param_value_sprint(text, sizeof(text), &fec);
  EXPECT_STREQ(text, "auto");
  fec.value.u32 = 3;
  codec_config_param_value_sprint(text, sizeof(text), &fec);
  EXPECT_STREQ(text, "3");

  // Each text breaks one rule: no equals sign, no name, wrong letter case, a value that is not a
  // number or boolean, 34 hex digits where 32 fit, digits that are not hex, an incomplete image
  // size, and a text that with its terminator reaches 4096 bytes.
  struct {
    std::string text;
    error_code result;
  } bad[] = {
      {"CODEC_P_PAYLOAD_TYPE", ERROR_SYNTAX},
      {"=5", ERROR_SYNTAX},
      {"codec_p_payload_type=5", ERROR_SYNTAX},
      {"CODEC_P_PAYLOAD_TYPE=x", ERROR_SYNTAX},
      {"CODEC_P_AAC_SBR=maybe", ERROR_SYNTAX},
      {"CODEC_P_AAC_STREAM_MUX_CONFIG=" + std::string(34, 'a'), ERROR_OUT_OF_MEMORY},
      {"CODEC_P_AAC_STREAM_MUX_CONFIG=zz", ERROR_INVALID_ARGUMENT},
      {"CODEC_P_VIDEO_IMAGE_SIZE=1280x720", ERROR_SYNTAX},
      {std::string(4095, ' '), ERROR_OUT_OF_MEMORY},
  };
  for (const auto &c : bad) {
    codec_config_t c2{};
    EXPECT_EQ(codec_config_parse_ascii(&c2, c.text.c_str()), c.result) << c.text.substr(0, 40);
  }
  // A 65th item is refused; nothing past the 64 slots is written.
  std::string many;
  // Each item is 23 characters, 1495 in total, so it is the slot limit and not the text limit that
  // refuses the list.
  for (int i = 0; i < 65; i++) many += "CODEC_P_PAYLOAD_TYPE=1 ";
  codec_config_t c3{};
  EXPECT_EQ(codec_config_parse_ascii(&c3, many.c_str()), ERROR_OUT_OF_MEMORY);

  // Five digits make two bytes, 0x0A and 0x0B. The odd last digit is not counted, and either
  // letter case is accepted.
  ASSERT_EQ(codec_config_parse_ascii(&config, "CODEC_P_AAC_STREAM_MUX_CONFIG=0a0B1"), ERROR_SUCCESS);
  EXPECT_EQ(config.params[0].length, 2u);
  EXPECT_EQ(config.params[0].value.bytes[1], 0x0B);
}

TEST(CodecConfig, CompareFindValidatePrint) {
  codec_param_t a{}, b{};
  a.id = b.id = CODEC_P_AAC_STREAM_MUX_CONFIG;
  a.type = b.type = CODEC_PARAM_BYTES;
  a.length = b.length = 12;
  // A difference late in the array shows that the comparison runs over the stored length.
  b.value.bytes[10] = 1;
  EXPECT_FALSE(codec_config_params_equal(&a, &b));
  EXPECT_TRUE(codec_config_params_equal(nullptr, nullptr));
  EXPECT_FALSE(codec_config_params_equal(&a, nullptr));

  codec_config_t one{}, two{};
  ASSERT_EQ(codec_config_parse_ascii(&one, "CODEC_P_PAYLOAD_TYPE=96,CODEC_P_AAC_SBR=1"), ERROR_SUCCESS);
  ASSERT_EQ(codec_config_parse_ascii(&two, "CODEC_P_AAC_SBR=1,CODEC_P_PAYLOAD_TYPE=96"), ERROR_SUCCESS);
  // Same parameters, other order: equality depends on the slots.
  EXPECT_FALSE(codec_config_equal(&one, &two));
  // Compares addresses, since the look-up returns the slot itself and not a copy.
  EXPECT_EQ(codec_config_find_param(&one, CODEC_P_AAC_SBR), &one.params[1]);
  EXPECT_EQ(codec_config_find_param(&one, CODEC_P_H264_LEVEL), nullptr);
  EXPECT_EQ(codec_config_copy(nullptr, &one), ERROR_INVALID_ARGUMENT);
  codec_config_t copy{};
  ASSERT_EQ(codec_config_copy(&copy, &one), ERROR_SUCCESS);
  EXPECT_TRUE(codec_config_equal(&copy, &one));

  // The rest of each params array is zero and so ignored. Codec 7 does not list the boolean, codec
  // 9 accepts both parameters, and codec 8 has no list at all.
  codec_spec_t specs[2] = {{7, {CODEC_P_PAYLOAD_TYPE}}, {9, {CODEC_P_PAYLOAD_TYPE, CODEC_P_AAC_SBR}}};
  log_capture logs(DEBUG_LEVEL_ERROR);
  EXPECT_EQ(codec_config_validate(&one, 9, specs, 2), 0);
  EXPECT_EQ(codec_config_validate(&one, 7, specs, 2), 1);
  EXPECT_TRUE(logs.has("invalid parameter, index 1, CODEC_P_AAC_SBR"));
  EXPECT_EQ(codec_config_validate(&one, 8, specs, 2), 1);
  EXPECT_TRUE(logs.has("no configuration parameters known for codec 8"));

  char out[256];
  // The first entry takes 24 characters, the newline between entries one, and the second entry 21.
  EXPECT_EQ(codec_config_sprint(out, sizeof(out), &one), 46);
  EXPECT_STREQ(out, "CODEC_P_PAYLOAD_TYPE:\n96\nCODEC_P_AAC_SBR:\ntrue");
  // With size 0 even the terminator must not be written.
  char untouched = 'x';
  EXPECT_EQ(codec_config_sprint(&untouched, 0, &one), 0);
  EXPECT_EQ(untouched, 'x');
  // Ten bytes hold nine characters and the terminator, so the output is cut but still a valid
  // string.
  char small[10];
  codec_config_sprint(small, sizeof(small), &one);
  EXPECT_EQ(strlen(small), 9u);

  // The printers log at info level, hence a second capture with that level.
  log_capture info(DEBUG_LEVEL_INFO);
  codec_config_print(&one);
  codec_config_print_terse(&one);
  EXPECT_TRUE(info.has("parameter, CODEC_P_PAYLOAD_TYPE, 96"));
  EXPECT_TRUE(info.has("CODEC_P_PAYLOAD_TYPE=96,CODEC_P_AAC_SBR=true"));
}

}  // namespace
