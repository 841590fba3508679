// The plug-ins' parameters, buffering, decoding limits and recovery, each
// through the registry as the audio path drives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/hash/hex.h"
#include "codecs/audio/generic/stream_mux_config.h"
#include "tests/support/aac_peer.h"
#include "tests/support/audio_codec_instance.h"
#include "tests/support/log_capture.h"
#include "tests/support/signal_align.h"

namespace {

std::string config_hex(uint32_t type, uint32_t rate, uint32_t frame_length, uint32_t frames, bool sbr = false) {
  stream_mux_config_t record{};
  record.audio_object_type = type;
  record.sampling_frequency = rate;
  record.frame_length = frame_length;
  record.frames_per_packet = frames;
  record.all_streams_same_time_framing = 1;
  record.ld_sbr_present = sbr;
  uint8_t bytes[64];
  size_t length = 0;
  EXPECT_EQ(aac_write_stream_mux_config(&record, bytes, sizeof bytes, &length), ERROR_SUCCESS);
  char hex[200];
  binary_to_hex_string(hex, sizeof hex, bytes, length);
  return hex;
}

size_t encode_samples(audio_codec_instance &enc, std::vector<int16_t> samples, error_code *rc) {
  audio_frame_t frame{48000, samples.size(), samples.data(), 0};
  uint8_t out[4096];
  size_t length = sizeof out;
  *rc = audio_encoder_encode(&enc.codec, &frame, out, &length);
  return length;
}

// The samples of the stream's packets from `from` on, each expected to
// decode.
std::vector<int16_t> decode_packets(audio_codec_instance &dec, const aac_peer_stream &stream, size_t from) {
  std::vector<int16_t> out;
  for (size_t i = from; i < stream.packets.size(); i++) {
    int16_t samples[512];
    audio_frame_t frame{0, 512, samples, 0};
    size_t length = stream.packets[i].size();
    EXPECT_EQ(audio_decoder_decode(&dec.codec, stream.packets[i].data(), &length, &frame), ERROR_SUCCESS) << i;
    out.insert(out.end(), samples, samples + frame.number_of_samples);
  }
  return out;
}

// The three library decoders a stream can meet.
struct aac_library_stream {
  const char *what;
  uint32_t id;
  const char *samples;
};
constexpr aac_library_stream LIBRARY_STREAMS[] = {{"AAC-LD 480 (faad2)", AUDIO_CODEC_AAC, "480"},
                                                  {"AAC-LD 512 (libavcodec)", AUDIO_CODEC_AAC, "512"},
                                                  {"AAC-ELD (libavcodec)", AUDIO_CODEC_AAC_ELD, "480"}};

// A payload whose LATM never reaches the library: useSameStreamMux, then
// bytes that are not there.
constexpr uint8_t UNREADABLE[] = {0xE4, 0x00};

void decode_unreadable(audio_codec_instance &dec) {
  int16_t samples[512];
  audio_frame_t frame{0, 512, samples, 0};
  size_t length = sizeof UNREADABLE;
  EXPECT_EQ(audio_decoder_decode(&dec.codec, UNREADABLE, &length, &frame), ERROR_UNKNOWN);
}

TEST(AacPlugin, EncoderParametersAndDefaults) {
  for (uint32_t id : {AUDIO_CODEC_AAC, AUDIO_CODEC_AAC_ELD}) {
    audio_codec_instance enc(id, true);
    const std::pair<const char *, const char *> defaults[] = {
        {"sample_rate", "48000"}, {"bitrate", "64000"},        {"frame_size", "10"},
        {"frames_per_packet", "1"}, {"samples_per_frame", "480"}, {"rtp_clock_rate", "90000"},
        {"rtp_payload_type", "116"}, {"stream_mux_config", "error 3"}, {"sbr", "error 2"}};
    for (const auto &d : defaults) EXPECT_EQ(enc.get(d.first), d.second) << d.first;
    struct {
      const char *name, *value;
      error_code rc;
    } sets[] = {{"frame_size", "20", ERROR_SUCCESS}, {"frame_size", "30", ERROR_INVALID_ARGUMENT},
                {"frame_size", "15", ERROR_INVALID_ARGUMENT}, {"bitrate", "48000", ERROR_INVALID_ARGUMENT},
                {"bitrate", "32000", ERROR_SUCCESS}, {"sbr", "1", ERROR_INVALID_ARGUMENT},
                {"sbr", "0", ERROR_SUCCESS}, {"rtp_payload_type", "95", ERROR_INVALID_ARGUMENT},
                {"colour", "1", ERROR_INVALID_ARGUMENT}, {"bitrate", "64000x", ERROR_INVALID_ARGUMENT},
                {"samples_per_frame", "512", ERROR_INVALID_ARGUMENT}, {"samples_per_frame", "480", ERROR_INVALID_ARGUMENT}};
    for (const auto &s : sets) EXPECT_EQ(enc.set(s.name, s.value), s.rc) << s.name << "=" << s.value;
    EXPECT_EQ(enc.get("frames_per_packet"), "2");
    EXPECT_EQ(enc.get("frame_size"), "20");
    // A number cut to fit the caller's buffer is reported, not written past.
    char small[3];
    EXPECT_EQ(audio_encoder_get_parameter(&enc.codec, "bitrate", small, sizeof small), ERROR_OUT_OF_MEMORY);
    EXPECT_STREQ(small, "32");
  }
}

// Values our encoder cannot take are refused with the line a library
// refusal would log, whether the encoder is open or not.
TEST(AacPlugin, EncoderRefusalsAreLogged) {
  struct {
    bool open;
    const char *name, *value;
    error_code set_rc, init_rc;
    const char *line;
  } cases[] = {
      {false, "sbr", "1", ERROR_INVALID_ARGUMENT, ERROR_SUCCESS,
       "Error setting SBR mode to 1: AACENC_UNSUPPORTED_PARAMETER (0x22)"},
      {true, "sbr", "1", ERROR_INVALID_ARGUMENT, ERROR_SUCCESS,
       "Error setting SBR mode to 1: AACENC_UNSUPPORTED_PARAMETER (0x22)"},
      {false, "sample_rate", "44100", ERROR_SUCCESS, ERROR_UNKNOWN, "Failed to set param AACENC_SAMPLERATE to 44100: 35"},
      {true, "sample_rate", "32000", ERROR_UNKNOWN, ERROR_SUCCESS,
       "Error setting sample_rate to 32000: AACENC_INVALID_CONFIG (0x23)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value + (c.open ? " open" : ""));
    log_capture logs;
    audio_codec_instance enc(AUDIO_CODEC_AAC, true);
    if (c.open) {
      ASSERT_EQ(enc.init(), ERROR_SUCCESS);
    }
    const std::string before = enc.get(c.name);
    EXPECT_EQ(enc.set(c.name, c.value), c.set_rc);
    if (c.set_rc != ERROR_SUCCESS) {
      EXPECT_EQ(enc.get(c.name), before);
    }
    EXPECT_EQ(enc.init(), c.init_rc);
    EXPECT_TRUE(logs.has(c.line));
  }
}

// At 24 kbit/s the band ends at 7 kHz; at 32 kbit/s it reaches past it.
TEST(AacPlugin, TwentyFourKbitsKeepsToSevenKilohertz) {
  struct {
    const char *bitrate;
    double frequency;
    bool heard;
  } cases[] = {{"24000", 6000, true}, {"24000", 7500, false}, {"32000", 7500, true}};
  for (uint32_t id : {AUDIO_CODEC_AAC, AUDIO_CODEC_AAC_ELD}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(id) + " " + c.bitrate + " " + std::to_string(c.frequency));
      const std::vector<int16_t> tone = signal_tone(48000, c.frequency, 24000, 8000);
      const aac_peer_stream stream = aac_peer_encode(id, {{"bitrate", c.bitrate}}, tone);
      ASSERT_EQ(stream.error, ERROR_SUCCESS);
      audio_codec_instance dec(id, false);
      ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
      const std::vector<int16_t> out = decode_packets(dec, stream, 1);
      ASSERT_GT(out.size(), 9600u);
      double energy = 0;
      for (size_t i = 4800; i < out.size(); i++) energy += static_cast<double>(out[i]) * out[i];
      const double rms = sqrt(energy / static_cast<double>(out.size() - 4800));
      // The tone's own level is 8000 / sqrt(2), about 5657.
      if (c.heard) {
        EXPECT_GT(rms, 4000);
      } else {
        EXPECT_LT(rms, 600);
      }
    }
  }
}

// An "aac_eld" encoder announces ELD in its configuration, and its
// packets carry it in-band, for both packet sizes.
TEST(AacPlugin, EldEncoderSendsEldConfiguration) {
  for (const char *frame_size : {"10", "20"}) {
    audio_codec_instance enc(AUDIO_CODEC_AAC_ELD, true);
    ASSERT_EQ(enc.set("frame_size", frame_size), ERROR_SUCCESS);
    ASSERT_EQ(enc.init(), ERROR_SUCCESS);
    const std::string hex = enc.get("stream_mux_config");
    uint8_t bytes[64];
    stream_mux_config_t record;
    ASSERT_EQ(hex_string_to_binary(bytes, sizeof bytes, hex.c_str()), ERROR_SUCCESS) << hex;
    ASSERT_EQ(aac_parse_stream_mux_config(bytes, hex.size() / 2, &record), ERROR_SUCCESS) << hex;
    EXPECT_EQ(record.audio_object_type, 39u);
    EXPECT_EQ(record.frame_length, 480u);
    EXPECT_EQ(record.sampling_frequency, 48000u);
    EXPECT_EQ(record.frames_per_packet, strcmp(frame_size, "20") == 0 ? 2u : 1u);
    EXPECT_FALSE(record.ld_sbr_present);
  }
}

TEST(AacPlugin, EncoderBuffersRunsOf480) {
  audio_codec_instance enc(AUDIO_CODEC_AAC, true);
  ASSERT_EQ(enc.set("frame_size", "20"), ERROR_SUCCESS);
  ASSERT_EQ(enc.init(), ERROR_SUCCESS);
  EXPECT_EQ(enc.get("stream_mux_config"), "4101731a00ff00");  // two frames, variable rate
  const std::vector<int16_t> tone = signal_tone(48000, 440, 480, 8000);
  error_code rc;
  EXPECT_EQ(encode_samples(enc, tone, &rc), 0u);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_GT(encode_samples(enc, tone, &rc), 0u);
  EXPECT_EQ(encode_samples(enc, tone, &rc), 0u);

  audio_codec_instance one(AUDIO_CODEC_AAC, true);
  ASSERT_EQ(one.init(), ERROR_SUCCESS);
  const std::vector<int16_t> third(tone.begin(), tone.begin() + 160);
  EXPECT_EQ(encode_samples(one, third, &rc), 0u);
  EXPECT_EQ(encode_samples(one, third, &rc), 0u);
  EXPECT_GT(encode_samples(one, third, &rc), 0u);  // one run of 480 coded
  // Nothing stayed buffered: a whole frame is coded directly at once.
  EXPECT_GT(encode_samples(one, tone, &rc), 0u);
  log_capture logs;
  EXPECT_EQ(encode_samples(one, std::vector<int16_t>(2049), &rc), 4096u);
  EXPECT_EQ(rc, ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(logs.has("Error: frame size too long / incorrect: 0 buffered samples, 2049 frame size, 2048 buffer size max"));
}

TEST(AacPlugin, DecoderParametersAndLimits) {
  struct {
    const char *config;
    error_code rc;
    const char *rate, *samples, *frames;
  } cases[] = {
      {"4001731a000000", ERROR_SUCCESS, "48000", "480", "1"},
      {"zz01731a000000", ERROR_INVALID_ARGUMENT, "error 8", "error 8", "error 8"},
      {nullptr, ERROR_OUT_OF_MEMORY, "error 8", "error 8", "error 8"},  // 65 bytes
  };
  for (const auto &c : cases) {
    audio_codec_instance dec(AUDIO_CODEC_AAC, false);
    EXPECT_EQ(dec.get("sample_rate"), "error 8");
    EXPECT_EQ(dec.get("can_conceal"), "true");
    EXPECT_EQ(dec.get("rtp_clock_rate"), "90000");
    const std::string value = c.config ? c.config : std::string(130, 'a');
    EXPECT_EQ(dec.set("stream_mux_config", value.c_str()), c.rc) << value;
    EXPECT_EQ(dec.get("sample_rate"), c.rate);
    EXPECT_EQ(dec.get("samples_per_frame"), c.samples);
    EXPECT_EQ(dec.get("frames_per_packet"), c.frames);
  }
  // The stream's own rate and frame length, within what the receive path
  // holds: up to 48 kHz and 500 ms per packet.
  struct {
    std::string config;
    error_code rc;
    const char *rate, *samples;
  } streams[] = {{config_hex(23, 24000, 480, 1), ERROR_SUCCESS, "24000", "480"},
                 {config_hex(23, 48000, 512, 2), ERROR_SUCCESS, "48000", "512"},
                 {config_hex(39, 48000, 480, 1), ERROR_SUCCESS, "48000", "480"},
                 {config_hex(23, 96000, 480, 1), ERROR_INVALID_ARGUMENT, "error 8", "error 8"},
                 {config_hex(23, 48000, 480, 50), ERROR_SUCCESS, "48000", "480"},
                 {config_hex(23, 48000, 480, 51), ERROR_INVALID_ARGUMENT, "error 8", "error 8"},
                 {config_hex(23, 24000, 480, 26), ERROR_INVALID_ARGUMENT, "error 8", "error 8"}};
  for (const auto &s : streams) {
    audio_codec_instance dec(AUDIO_CODEC_AAC, false);
    EXPECT_EQ(dec.set("stream_mux_config", s.config.c_str()), s.rc) << s.config;
    EXPECT_EQ(dec.get("sample_rate"), s.rate) << s.config;
    EXPECT_EQ(dec.get("samples_per_frame"), s.samples) << s.config;
  }
}

// A decoder as the receive path holds it, a tone's stream to feed it, and
// the buffer it decodes into.
struct AacDecoding : ::testing::Test {
  const aac_peer_stream stream = aac_peer_encode(AUDIO_CODEC_AAC, {}, signal_tone(48000, 440, 48000 / 5, 8000));
  audio_codec_instance dec{AUDIO_CODEC_AAC, false};
  int16_t samples[600];
  void SetUp() override { ASSERT_EQ(stream.error, ERROR_SUCCESS); }
  std::pair<error_code, audio_frame_t> decode(const uint8_t *data, size_t length, uint64_t room = 600) {
    audio_frame_t frame{0, room, samples, 0};
    const error_code rc = audio_decoder_decode(&dec.codec, data, &length, &frame);
    return std::make_pair(rc, frame);
  }
};

TEST_F(AacDecoding, FramesConcealmentAndRecovery) {
  // Never filled: concealment is 480 zero samples at 48000 Hz.
  ASSERT_EQ(dec.set("conceal", ""), ERROR_SUCCESS);
  samples[0] = 7;
  auto r = decode(nullptr, 0);
  EXPECT_EQ(r.first, ERROR_SUCCESS);
  EXPECT_EQ(r.second.number_of_samples, 480u);
  EXPECT_EQ(r.second.sample_rate, 48000u);
  EXPECT_EQ(samples[0], 0);

  ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(decode(stream.packets[0].data(), stream.packets[0].size(), 479).first, ERROR_OUT_OF_MEMORY);
  std::vector<uint8_t> huge(5000, 0x55);
  EXPECT_EQ(decode(huge.data(), huge.size()).first, ERROR_OUT_OF_MEMORY);
  for (size_t i = 0; i < 10; i++) {
    r = decode(stream.packets[i].data(), stream.packets[i].size());
    ASSERT_EQ(r.first, ERROR_SUCCESS) << i;
    EXPECT_EQ(r.second.number_of_samples, 480u);
  }
  // Concealment fades the last frame out, then gives silence.
  std::vector<int16_t> last(samples, samples + 480);
  ASSERT_EQ(dec.set("conceal", "1"), ERROR_SUCCESS);
  r = decode(nullptr, 0);
  EXPECT_EQ(r.first, ERROR_SUCCESS);
  EXPECT_EQ(samples[0], last[0]);
  EXPECT_EQ(samples[479], 0);
  ASSERT_EQ(dec.set("conceal", "1"), ERROR_SUCCESS);
  decode(nullptr, 0);
  EXPECT_EQ(*std::max_element(samples, samples + 480), 0);
  EXPECT_EQ(*std::min_element(samples, samples + 480), 0);

  // One bad payload is tolerated; the second re-opens the decoder with the
  // stored configuration, which then decodes again.
  log_capture logs;
  const uint8_t bad[] = {0xE4, 0x00};  // useSameStreamMux, then 200 bytes that are not there
  EXPECT_EQ(decode(bad, sizeof bad).first, ERROR_UNKNOWN);
  EXPECT_EQ(logs.count("Error filling decoder: Invalid data found when processing input (0x41444E49)"), 1);
  EXPECT_EQ(decode(stream.packets[10].data(), stream.packets[10].size()).first, ERROR_SUCCESS);
  EXPECT_EQ(decode(bad, sizeof bad).first, ERROR_UNKNOWN);
  EXPECT_EQ(dec.get("sample_rate"), "48000");
  for (size_t i = 11; i < 14; i++) EXPECT_EQ(decode(stream.packets[i].data(), stream.packets[i].size()).first, ERROR_SUCCESS);
}

// The later frames of a packet are asked for with empty payloads. After a
// payload that could not be read, none of them may come from the packet
// before: its units lie in the buffer the failed read wrote over.
TEST(AacPlugin, APayloadThatCannotBeReadLeavesNoFrameOfThePacketBefore) {
  const aac_peer_stream stream =
      aac_peer_encode(AUDIO_CODEC_AAC, {{"frame_size", "20"}}, signal_tone(48000, 440, 48000 / 5, 8000));
  ASSERT_EQ(stream.error, ERROR_SUCCESS);
  audio_codec_instance dec(AUDIO_CODEC_AAC, false);
  ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  int16_t samples[600];
  auto decode = [&](const uint8_t *data, size_t length) {
    audio_frame_t frame{0, 600, samples, 0};
    return audio_decoder_decode(&dec.codec, data, &length, &frame);
  };
  ASSERT_EQ(decode(stream.packets[0].data(), stream.packets[0].size()), ERROR_SUCCESS);
  const uint8_t bad[] = {0xE4, 0x00};
  EXPECT_EQ(decode(bad, sizeof bad), ERROR_UNKNOWN);
  EXPECT_NE(decode(nullptr, 0), ERROR_SUCCESS);
  // The next packet plays whole.
  ASSERT_EQ(decode(stream.packets[1].data(), stream.packets[1].size()), ERROR_SUCCESS);
  EXPECT_EQ(decode(nullptr, 0), ERROR_SUCCESS);
}

// The receive path configures and initialises one decoder per stream: the
// next stream's first concealment must not replay the stream before, nor
// must a concealment asked for before the new configuration replace its
// first frame.
TEST_F(AacDecoding, AStreamConfiguredAfreshConcealsNothingOfTheOneBefore) {
  auto decode = [&](const uint8_t *data, size_t length, uint64_t room = 600) {
    return AacDecoding::decode(data, length, room).first;
  };
  ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  for (size_t i = 0; i < 4; i++) ASSERT_EQ(decode(stream.packets[i].data(), stream.packets[i].size()), ERROR_SUCCESS);
  ASSERT_NE(*std::max_element(samples, samples + 480), 0);
  ASSERT_EQ(dec.set("conceal", "1"), ERROR_SUCCESS);
  EXPECT_EQ(decode(nullptr, 0, 479), ERROR_OUT_OF_MEMORY);  // too small: the request stays

  ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(audio_decoder_init(&dec.codec), ERROR_SUCCESS);
  ASSERT_EQ(dec.set("conceal", "1"), ERROR_SUCCESS);
  ASSERT_EQ(decode(nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(*std::max_element(samples, samples + 480), 0);
  EXPECT_EQ(*std::min_element(samples, samples + 480), 0);
  ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(dec.set("conceal", "1"), ERROR_SUCCESS);
  EXPECT_EQ(decode(nullptr, 0, 479), ERROR_OUT_OF_MEMORY);
  ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(decode(stream.packets[0].data(), stream.packets[0].size()), ERROR_SUCCESS);
  std::vector<int16_t> fresh(samples, samples + 480);
  audio_codec_instance other(AUDIO_CODEC_AAC, false);
  ASSERT_EQ(other.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  audio_frame_t frame{0, 600, samples, 0};
  size_t length = stream.packets[0].size();
  ASSERT_EQ(audio_decoder_decode(&other.codec, stream.packets[0].data(), &length, &frame), ERROR_SUCCESS);
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), samples)) << "the first frame was concealed instead";
}

// The recovery after a second error gives each library's decoder anew:
// the packets after it decode as on a decoder configured for them alone.
TEST(AacPlugin, RecoveredDecoderDecodesAsAFreshOne) {
  const std::vector<int16_t> tone = signal_tone(48000, 440, 4800, 8000);
  for (const auto &s : LIBRARY_STREAMS) {
    SCOPED_TRACE(s.what);
    const aac_peer_stream stream = aac_peer_encode(s.id, {{"samples_per_frame", s.samples}}, tone);
    ASSERT_EQ(stream.error, ERROR_SUCCESS);
    ASSERT_GT(stream.packets.size(), 8u);
    audio_codec_instance recovered(s.id, false);
    ASSERT_EQ(recovered.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
    decode_packets(recovered, stream, 0);
    for (int i = 0; i < 2; i++) decode_unreadable(recovered);
    EXPECT_EQ(recovered.get("samples_per_frame"), s.samples);
    audio_codec_instance fresh(s.id, false);
    ASSERT_EQ(fresh.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
    const std::vector<int16_t> want = decode_packets(fresh, stream, 4), got = decode_packets(recovered, stream, 4);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// A decoder configured again, or recovered, before or after its library
// has had data, decodes as a fresh one: one that has had none is kept,
// one that has is opened anew.
TEST(AacPlugin, ADecoderStartedOverDecodesAsAFreshOneWhetherItsLibraryHadDataOrNot) {
  const std::vector<int16_t> tone = signal_tone(48000, 440, 4800, 8000);
  const struct {
    const char *what;
    bool decoded_first;  // packets 0-3 through the library before starting over
    bool recovered;      // two unreadable payloads, else the same configuration again
  } starts[] = {{"configured again, no data", false, false},
                {"recovered, no data", false, true},
                {"configured again after data", true, false}};
  for (const auto &s : LIBRARY_STREAMS) {
    const aac_peer_stream stream = aac_peer_encode(s.id, {{"samples_per_frame", s.samples}}, tone);
    ASSERT_EQ(stream.error, ERROR_SUCCESS);
    ASSERT_GT(stream.packets.size(), 8u);
    audio_codec_instance fresh(s.id, false);
    ASSERT_EQ(fresh.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
    const std::vector<int16_t> want = decode_packets(fresh, stream, 4);
    ASSERT_FALSE(want.empty());
    for (const auto &start : starts) {
      SCOPED_TRACE(std::string(s.what) + ", " + start.what);
      audio_codec_instance dec(s.id, false);
      ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
      if (start.decoded_first) {
        aac_peer_stream first = stream;
        first.packets.resize(4);
        decode_packets(dec, first, 0);
      }
      if (start.recovered) {
        for (int i = 0; i < 2; i++) decode_unreadable(dec);
      } else {
        ASSERT_EQ(dec.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
      }
      EXPECT_EQ(dec.get("samples_per_frame"), s.samples);
      // Concealment before any data is silence, as on a fresh decoder.
      ASSERT_EQ(dec.set("conceal", ""), ERROR_SUCCESS);
      int16_t samples[512];
      audio_frame_t frame{0, 512, samples, 0};
      size_t length = 0;
      ASSERT_EQ(audio_decoder_decode(&dec.codec, nullptr, &length, &frame), ERROR_SUCCESS);
      EXPECT_TRUE(std::all_of(samples, samples + frame.number_of_samples, [](int16_t v) { return v == 0; }));
      EXPECT_EQ(decode_packets(dec, stream, 4), want);
    }
  }
}

TEST(AacPlugin, EldWithLowDelaySbrIsRefusedAndOtherStreamsPlay) {
  log_capture logs;
  audio_codec_instance refused(AUDIO_CODEC_AAC_ELD, false);
  EXPECT_EQ(refused.set("stream_mux_config", config_hex(39, 48000, 480, 1, true).c_str()), ERROR_UNKNOWN);
  EXPECT_TRUE(logs.has("Invalid AAC config Low Delay SBR is not implemented (0x45574150)"));
  EXPECT_EQ(refused.get("sample_rate"), "error 8");

  const std::vector<int16_t> tone = signal_tone(48000, 440, 4800, 8000);
  const aac_peer_stream stream = aac_peer_encode(AUDIO_CODEC_AAC, {}, tone);
  audio_codec_instance other(AUDIO_CODEC_AAC, false);
  ASSERT_EQ(other.set("stream_mux_config", stream.config.c_str()), ERROR_SUCCESS);
  for (size_t i = 1; i < stream.packets.size(); i++) {  // without the in-band configuration
    const auto &p = stream.packets[i];
    int16_t samples[480];
    audio_frame_t frame{0, 480, samples, 0};
    size_t length = p.size();
    EXPECT_EQ(audio_decoder_decode(&other.codec, p.data(), &length, &frame), ERROR_SUCCESS);
    length = p.size();
    frame.number_of_samples = 480;
    EXPECT_EQ(audio_decoder_decode(&refused.codec, p.data(), &length, &frame), ERROR_UNKNOWN);
  }
}

}  // namespace
