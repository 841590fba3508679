// The plug-in through the registry: parameters, modes, concealment on
// request, and the refusals that keep a payload from writing past a frame.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/ilbc/ilbc_bits.h"
#include "tests/support/audio_codec_instance.h"

namespace {

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<int16_t>(6000 * std::sin(0.3 * static_cast<double>(i)));
  return s;
}

size_t encode(audio_codec_instance &enc, std::vector<int16_t> samples, uint8_t *out, size_t room, error_code *rc) {
  audio_frame_t frame;
  audio_make(&frame, 8000, samples.size(), samples.data());
  size_t length = room;
  *rc = audio_encoder_encode(&enc.codec, &frame, out, &length);
  return length;
}

TEST(IlbcPlugin, FreshInstancesReadTheirDefaults) {
  audio_codec_instance dec(AUDIO_CODEC_ILBC, false);
  struct {
    const char *name, *value;
  } reads[] = {{"rtp_payload_type", "98"}, {"frame_size", "20"},   {"samples_per_frame", "160"},
               {"sample_rate", "8000"},    {"rtp_clock_rate", "8000"}, {"can_conceal", "true"},
               {"conceal", "error 3"},     {"bitrate", "error 3"}};
  for (const auto &r : reads) EXPECT_EQ(dec.get(r.name), r.value) << r.name;
  audio_codec_instance enc(AUDIO_CODEC_ILBC, true);
  EXPECT_EQ(enc.get("can_conceal"), "error 3");
  EXPECT_EQ(enc.get("rtp_payload_type"), "98");
  EXPECT_STREQ(audio_codec_name_of_id(AUDIO_CODEC_ILBC), "ilbc");
  EXPECT_STREQ(audio_codec_nice_name_of_id(AUDIO_CODEC_ILBC), "iLBC");
  // A cut value still reads as success.
  char small[3];
  EXPECT_EQ(audio_decoder_get_parameter(&dec.codec, "sample_rate", small, sizeof small), ERROR_SUCCESS);
  EXPECT_STREQ(small, "80");
}

TEST(IlbcPlugin, ParametersTakeTheirRangesOnly) {
  for (bool is_encoder : {false, true}) {
    audio_codec_instance c(AUDIO_CODEC_ILBC, is_encoder);
    struct {
      const char *name, *value;
      error_code rc;
    } sets[] = {{"rtp_payload_type", "97", ERROR_SUCCESS}, {"rtp_payload_type", "0", ERROR_INVALID_ARGUMENT},
                {"rtp_payload_type", "128", ERROR_INVALID_ARGUMENT}, {"rtp_payload_type", "x", ERROR_INVALID_ARGUMENT},
                {"frame_size", "25", ERROR_INVALID_ARGUMENT}, {"frame_size", "30", ERROR_SUCCESS},
                {"bitrate", "13330", ERROR_NOT_SUPPORTED}, {"sample_rate", "8000", ERROR_NOT_SUPPORTED},
                {"samples_per_frame", "240", ERROR_NOT_SUPPORTED}, {"can_conceal", "true", ERROR_NOT_SUPPORTED}};
    for (const auto &s : sets) EXPECT_EQ(c.set(s.name, s.value), s.rc) << s.name << "=" << s.value;
    EXPECT_EQ(c.set("conceal", ""), is_encoder ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
    EXPECT_EQ(c.get("rtp_payload_type"), "97");
    EXPECT_EQ(c.get("frame_size"), "30");
    EXPECT_EQ(c.get("samples_per_frame"), "240");
  }
}

TEST(IlbcPlugin, EncoderCodesWholeBlocksIntoRoomItIsGiven) {
  audio_codec_instance enc(AUDIO_CODEC_ILBC, true);
  ASSERT_EQ(enc.init(), ERROR_SUCCESS);
  uint8_t out[200];
  error_code rc;
  EXPECT_EQ(encode(enc, tone(160), out, sizeof out, &rc), 38u);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(encode(enc, tone(480), out, sizeof out, &rc), 114u);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  struct {
    size_t samples, room;
    error_code rc;
  } refused[] = {{240, sizeof out, ERROR_INVALID_ARGUMENT},
                 {100, sizeof out, ERROR_INVALID_ARGUMENT},
                 {0, sizeof out, ERROR_UNKNOWN},
                 {160, 37, ERROR_OUT_OF_MEMORY},
                 {320, 75, ERROR_OUT_OF_MEMORY}};
  for (const auto &r : refused) {
    std::memset(out, 0xa5, sizeof out);
    EXPECT_EQ(encode(enc, tone(r.samples), out, r.room, &rc), r.room) << r.samples;
    EXPECT_EQ(rc, r.rc) << r.samples;
    EXPECT_EQ(out[0], 0xa5);
  }
  // 30 ms takes effect at init.
  ASSERT_EQ(enc.set("frame_size", "30"), ERROR_SUCCESS);
  EXPECT_EQ(encode(enc, tone(240), out, sizeof out, &rc), sizeof out);
  EXPECT_EQ(rc, ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(enc.init(), ERROR_SUCCESS);
  EXPECT_EQ(encode(enc, tone(240), out, sizeof out, &rc), 50u);
  EXPECT_EQ(rc, ERROR_SUCCESS);
}

struct decoded {
  error_code rc;
  uint64_t samples, rate;
  bool untouched;
};

decoded decode(audio_codec_instance &dec, const uint8_t *payload, size_t length, size_t room) {
  std::vector<int16_t> buffer(room + 1, 0x5a5a);
  audio_frame_t frame;
  audio_make(&frame, 1, room, buffer.data());
  size_t given = length;
  error_code rc = audio_decoder_decode(&dec.codec, payload, &given, &frame);
  EXPECT_EQ(given, length);
  bool untouched = true;
  for (int16_t v : buffer) untouched = untouched && v == 0x5a5a;
  EXPECT_EQ(buffer[room], 0x5a5a) << "wrote past the frame";
  return {rc, frame.number_of_samples, frame.sample_rate, untouched};
}

TEST(IlbcPlugin, DecoderTakesWholeBlocksThatFitAndConcealsOnRequest) {
  audio_codec_instance enc(AUDIO_CODEC_ILBC, true);
  audio_codec_instance dec(AUDIO_CODEC_ILBC, false);
  ASSERT_EQ(enc.init(), ERROR_SUCCESS);
  ASSERT_EQ(dec.init(), ERROR_SUCCESS);
  std::vector<uint8_t> payload(1200);
  error_code rc;
  ASSERT_EQ(encode(enc, tone(160 * 31), payload.data(), payload.size(), &rc), 1178u);
  const std::vector<uint8_t> ff(38, 0xff);

  decoded d = decode(dec, payload.data(), 38, 4800);
  EXPECT_EQ(d.rc, ERROR_SUCCESS);
  EXPECT_EQ(d.samples, 160u);
  EXPECT_EQ(d.rate, 8000u);

  // The jitter buffer's 4800 samples hold 30 blocks of 20 ms; 31 fit one
  // datagram but not the frame.
  struct {
    const char *what;
    const uint8_t *payload;
    size_t length, room;
    error_code rc;
    uint64_t samples;
  } cases[] = {
      {"thirty blocks", payload.data(), 1140, 4800, ERROR_SUCCESS, 4800},
      {"thirty-one blocks", payload.data(), 1178, 4800, ERROR_OUT_OF_MEMORY, 0},
      {"a block and a byte", payload.data(), 39, 4800, ERROR_OUT_OF_MEMORY, 0},
      {"empty", nullptr, 0, 4800, ERROR_UNKNOWN, 0},
      {"one block, room for less", payload.data(), 38, 159, ERROR_OUT_OF_MEMORY, 0},
      {"two blocks, room for one", payload.data(), 76, 300, ERROR_OUT_OF_MEMORY, 0},
      {"all ones", ff.data(), 38, 4800, ERROR_SUCCESS, 160},
  };
  for (const auto &c : cases) {
    decoded r = decode(dec, c.payload, c.length, c.room);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    if (c.rc == ERROR_SUCCESS)
      EXPECT_EQ(r.samples, c.samples) << c.what;
    else
      EXPECT_TRUE(r.untouched && r.samples == c.room && r.rate == 1) << c.what;
  }

  // "conceal": one block from no payload, then the next payload as usual.
  ASSERT_EQ(dec.set("conceal", "ignored"), ERROR_SUCCESS);
  decoded c = decode(dec, nullptr, 0, 159);
  EXPECT_EQ(c.rc, ERROR_OUT_OF_MEMORY);
  c = decode(dec, nullptr, 0, 4800);
  EXPECT_EQ(c.rc, ERROR_SUCCESS);
  EXPECT_EQ(c.samples, 160u);
  EXPECT_EQ(c.rate, 8000u);
  EXPECT_EQ(decode(dec, nullptr, 0, 4800).rc, ERROR_UNKNOWN);
  d = decode(dec, payload.data(), 38, 4800);
  EXPECT_EQ(d.rc, ERROR_SUCCESS);
  EXPECT_EQ(d.samples, 160u);

  // 30 ms: 21 blocks of 50 bytes do not fit 4800 samples, 20 do.
  ASSERT_EQ(dec.set("frame_size", "30"), ERROR_SUCCESS);
  ASSERT_EQ(dec.init(), ERROR_SUCCESS);
  std::vector<uint8_t> p30(1050);
  ASSERT_EQ(enc.set("frame_size", "30"), ERROR_SUCCESS);
  ASSERT_EQ(enc.init(), ERROR_SUCCESS);
  ASSERT_EQ(encode(enc, tone(240 * 21), p30.data(), p30.size(), &rc), 1050u);
  EXPECT_EQ(decode(dec, p30.data(), 1050, 4800).rc, ERROR_OUT_OF_MEMORY);
  d = decode(dec, p30.data(), 1000, 4800);
  EXPECT_EQ(d.rc, ERROR_SUCCESS);
  EXPECT_EQ(d.samples, 4800u);
  ASSERT_EQ(dec.set("conceal", ""), ERROR_SUCCESS);
  EXPECT_EQ(decode(dec, nullptr, 0, 4800).samples, 240u);
}

TEST(IlbcPlugin, DecoderFollowsASenderThatChangesMode) {
  audio_codec_instance enc(AUDIO_CODEC_ILBC, true);
  audio_codec_instance dec(AUDIO_CODEC_ILBC, false);
  ASSERT_EQ(enc.set("frame_size", "30"), ERROR_SUCCESS);
  ASSERT_EQ(enc.init(), ERROR_SUCCESS);
  ASSERT_EQ(dec.init(), ERROR_SUCCESS);
  uint8_t out[100];
  error_code rc;
  ASSERT_EQ(encode(enc, tone(480), out, sizeof out, &rc), 100u);
  decoded d = decode(dec, out, 100, 480);
  EXPECT_EQ(d.rc, ERROR_SUCCESS);
  EXPECT_EQ(d.samples, 480u);
}

}  // namespace
