// G.711: every input and every code against a table that Python computes
// from the formulas of the law, the spot values, and the plug-in's sizes,
// rates and parameters.

#include "codecs/audio/g711/g711.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/audio/generic/audio_codec.h"
#include "tests/support/audio_codec_instance.h"
#include "tests/support/python_oracle.h"

namespace {

// The laws written again, independently, from their formulas.
const char *const FORMULAS = R"(
def alaw(s):
    m = (s >> 3) ^ (s >> 15)
    if m & 0x800: n = 7
    else:
        n = 0
        for bit in range(10, 4, -1):
            if m & (1 << bit): n = bit - 4; break
    mant = (m >> max(n, 1)) & 15
    return ((n << 4) | (0x80 if s >= 0 else 0) | mant) ^ 0x55
def alaw_dec(c):
    a = c ^ 0x55; n = (a >> 4) & 7; mant = a & 15
    v = ((mant << 1) | 1) if n == 0 else ((mant << n) | (33 << (n - 1)))
    return (v if c & 0x80 else -v) << 3
def ulaw(s):
    b = min(((s >> 2) ^ (s >> 15)) + 33, 8191)
    d = b.bit_length() - 1 - 4
    return ~((0x80 if s < 0 else 0) | ((d - 1) << 4) | ((b >> d) & 15)) & 0xFF
def ulaw_dec(c):
    k = ((c >> 4) & 7) ^ 7; mant = ~c & 15
    v = ((mant << (k + 1)) | (33 << k)) - 33
    return (v if c & 0x80 else -v) << 2
print(bytes(alaw(s) for s in range(-32768, 32768)).hex())
print(bytes(ulaw(s) for s in range(-32768, 32768)).hex())
print(' '.join(str(alaw_dec(c)) for c in range(256)))
print(' '.join(str(ulaw_dec(c)) for c in range(256)))
)";

std::vector<int16_t> every_sample() {
  std::vector<int16_t> s(65536);
  for (int i = 0; i < 65536; i++) s[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
  return s;
}

TEST(G711, EveryInputAndCodeMatchesTheFormulas) {
  std::vector<std::string> lines = split_lines(python_output(FORMULAS));
  ASSERT_EQ(lines.size(), 4u) << "python3 did not run";
  std::vector<int16_t> samples = every_sample();
  std::vector<uint8_t> codes(samples.size());
  alaw_encode(samples.data(), codes.data(), samples.size());
  EXPECT_EQ(hex_text(codes.data(), codes.size()), lines[0]);
  ulaw_encode(samples.data(), codes.data(), samples.size());
  EXPECT_EQ(hex_text(codes.data(), codes.size()), lines[1]);
  std::vector<uint8_t> all(256);
  for (int c = 0; c < 256; c++) all[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
  std::vector<int16_t> decoded(256);
  for (int law = 0; law < 2; law++) {
    (law == 0 ? alaw_decode : ulaw_decode)(all.data(), decoded.data(), 256);
    std::string text;
    for (int16_t v : decoded) text += (text.empty() ? "" : " ") + std::to_string(v);
    EXPECT_EQ(text, lines[2 + static_cast<size_t>(law)]) << (law == 0 ? "A-law" : "mu-law");
  }
  // The single-value forms agree with the tables.
  for (size_t i = 0; i < samples.size(); i++) ASSERT_EQ(g711_ulaw_encode_sample(samples[i]), codes[i]) << samples[i];
}

TEST(G711, SpotValues) {
  struct {
    int16_t sample;
    uint8_t alaw, ulaw;
  } encode[] = {{0, 0xD5, 0xFF}, {-1, 0x55, 0x7F}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}};
  for (const auto &c : encode) {
    uint8_t a, u;
    alaw_encode(&c.sample, &a, 1);
    ulaw_encode(&c.sample, &u, 1);
    EXPECT_EQ(a, c.alaw) << c.sample;
    EXPECT_EQ(u, c.ulaw) << c.sample;
  }
  struct {
    bool alaw;
    uint8_t code;
    int16_t sample;
  } decode[] = {{true, 0xD5, 8}, {true, 0x55, -8}, {false, 0xFF, 0}, {false, 0x80, 32124}};
  for (const auto &c : decode) {
    int16_t v;
    (c.alaw ? alaw_decode : ulaw_decode)(&c.code, &v, 1);
    EXPECT_EQ(v, c.sample) << int{c.code};
  }
}

using instance = audio_codec_instance;

TEST(G711Plugin, EncodeChecksRateAndRoom) {
  instance enc(AUDIO_CODEC_G711A, true);
  std::vector<int16_t> samples(480, 1000);
  std::vector<uint8_t> out(480, 0xEE);
  audio_frame_t frame;
  audio_make(&frame, 48000, 480, samples.data());
  size_t length = out.size();
  EXPECT_EQ(audio_encoder_encode(&enc.codec, &frame, out.data(), &length), ERROR_INVALID_ARGUMENT);
  audio_make(&frame, 8000, 80, samples.data());
  length = 79;
  EXPECT_EQ(audio_encoder_encode(&enc.codec, &frame, out.data(), &length), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(out[0], 0xEE);
  length = 80;
  ASSERT_EQ(audio_encoder_encode(&enc.codec, &frame, out.data(), &length), ERROR_SUCCESS);
  EXPECT_EQ(length, 80u);
  EXPECT_EQ(out[0], g711_alaw_encode_sample(1000));
  EXPECT_EQ(out[80], 0xEE);
}

TEST(G711Plugin, DecodeChecksRoom) {
  for (uint32_t id : {AUDIO_CODEC_G711A, AUDIO_CODEC_G711U}) {
    instance dec(id, false);
    std::vector<uint8_t> payload(160, 0x80);
    std::vector<int16_t> samples(4800, 7);
    audio_frame_t frame;
    audio_make(&frame, 16000, 80, samples.data());
    size_t length = payload.size();
    EXPECT_EQ(audio_decoder_decode(&dec.codec, payload.data(), &length, &frame), ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(frame.sample_rate, 16000u);
    EXPECT_EQ(frame.number_of_samples, 80u);
    EXPECT_EQ(samples[0], 7);
    audio_make(&frame, 0, 4800, samples.data());
    ASSERT_EQ(audio_decoder_decode(&dec.codec, payload.data(), &length, &frame), ERROR_SUCCESS);
    EXPECT_EQ(frame.sample_rate, 8000u);
    EXPECT_EQ(frame.number_of_samples, 160u);
    EXPECT_EQ(length, 160u);
    EXPECT_EQ(samples[0], id == AUDIO_CODEC_G711A ? g711_alaw_decode_code(0x80) : 32124);
    EXPECT_EQ(samples[160], 7);
  }
}

TEST(G711Plugin, Parameters) {
  struct {
    const char *name, *value;
    error_code alaw, ulaw;
  } sets[] = {
      {"rtp_payload_type", "8", ERROR_SUCCESS, ERROR_INVALID_ARGUMENT},
      {"rtp_payload_type", "0", ERROR_INVALID_ARGUMENT, ERROR_SUCCESS},
      {"rtp_payload_type", "96", ERROR_SUCCESS, ERROR_SUCCESS},
      {"rtp_payload_type", "127", ERROR_SUCCESS, ERROR_SUCCESS},
      {"rtp_payload_type", "95", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"rtp_payload_type", "128", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"rtp_payload_type", "9x", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"sample_rate", "8000", ERROR_SUCCESS, ERROR_SUCCESS},
      {"sample_rate", "16000", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"bitrate", "64000", ERROR_SUCCESS, ERROR_SUCCESS},
      {"bitrate", "56000", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"samples_per_frame", "80", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"rtp_clock_rate", "8000", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"conceal", "", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {"frames_per_packet", "1", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
  };
  for (bool encoder : {true, false}) {
    instance a(AUDIO_CODEC_G711A, encoder), u(AUDIO_CODEC_G711U, encoder);
    EXPECT_EQ(a.get("rtp_payload_type"), "8");
    EXPECT_EQ(u.get("rtp_payload_type"), "0");
    for (const auto &s : sets) {
      EXPECT_EQ(a.set(s.name, s.value), s.alaw) << s.name << "=" << s.value;
      EXPECT_EQ(u.set(s.name, s.value), s.ulaw) << s.name << "=" << s.value;
    }
    EXPECT_EQ(a.get("rtp_payload_type"), "127");
    EXPECT_EQ(a.get("frame_size"), "10");
    EXPECT_EQ(a.get("samples_per_frame"), "80");
    EXPECT_EQ(a.get("sample_rate"), "8000");
    EXPECT_EQ(a.get("rtp_clock_rate"), "8000");
    EXPECT_EQ(a.get("bitrate"), "64000");
    EXPECT_EQ(a.get("can_conceal"), "error 2");
    EXPECT_EQ(a.set("frame_size", "20"), ERROR_SUCCESS);
    EXPECT_EQ(a.get("samples_per_frame"), "160");
    char one[1];
    EXPECT_EQ(audio_encoder_get_parameter(&a.codec, "rtp_payload_type", one, 1), ERROR_OUT_OF_MEMORY);
  }
}

// The jitter buffer sizes itself from the frame size: packets longer than
// its 500 ms leave it no slot, and 536870912 ms wraps the samples per frame
// to 0, which stopped the core on an assertion.
TEST(G711Plugin, FrameSizeIsBoundedToWhatTheJitterBufferHolds) {
  struct {
    const char *value;
    error_code rc;
  } cases[] = {{"1", ERROR_SUCCESS},       {"500", ERROR_SUCCESS},        {"0", ERROR_INVALID_ARGUMENT},
               {"501", ERROR_INVALID_ARGUMENT}, {"536870912", ERROR_INVALID_ARGUMENT}, {"-10", ERROR_INVALID_ARGUMENT},
               {"", ERROR_INVALID_ARGUMENT},     {"20ms", ERROR_INVALID_ARGUMENT}};
  instance dec(AUDIO_CODEC_G711U, false);
  for (const auto &c : cases) {
    ASSERT_EQ(dec.set("frame_size", "30"), ERROR_SUCCESS);
    EXPECT_EQ(dec.set("frame_size", c.value), c.rc) << c.value;
    EXPECT_EQ(dec.get("frame_size"), c.rc == ERROR_SUCCESS ? c.value : "30") << c.value;
  }
  EXPECT_EQ(dec.set("frame_size", "500"), ERROR_SUCCESS);
  EXPECT_EQ(dec.get("samples_per_frame"), "4000");
}

}  // namespace
