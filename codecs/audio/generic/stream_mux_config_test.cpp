// The StreamMuxConfig reader and writer: known configurations' byte strings, written
// again by an independent bit writer in Python; reader, record and writer
// giving back the same bytes; and every refusal with its code and line.

#include "codecs/audio/generic/stream_mux_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"

namespace {

// Fields in order as (value, bits), padded to a byte with zeros.
const char *const PYTHON_WRITER = R"(
def smc(fields):
    bits = ''.join(format(v, '0%db' % n) for v, n in fields)
    bits += '0' * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)).hex()
def head(frames): return [(0, 1), (1, 1), (frames - 1, 6), (0, 4), (0, 3)]
ld_tail = [(0, 2), (0, 3), (0, 8), (0, 1), (0, 1)]
# AAC-LD, 48 kHz (index 3), mono, 480 samples, extension flag with no resilience
ld = [(23, 5), (3, 4), (1, 4), (1, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (0, 1)]
print(smc(head(1) + ld + ld_tail))
print(smc(head(2) + ld + ld_tail))
# AAC-ELD as 31 + 7, no SBR, extension list ended at once, buffer fullness 255
eld = [(31, 5), (7, 6), (3, 4), (1, 4), (1, 1), (0, 1), (0, 1), (0, 1), (0, 1), (0, 4)]
print(smc(head(1) + eld + [(0, 2), (0, 3), (255, 8), (0, 1), (0, 1)]))
)";

std::vector<uint8_t> bytes_of(const std::string &hex) {
  std::string raw = from_hex(hex);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Every field, for comparing records: their padding bytes are not part of
// the value and an optimised build leaves them as they were.
auto fields(const stream_mux_config_t &r) {
  return std::make_tuple(r.audio_object_type, r.frames_per_packet, r.sampling_frequency, r.frame_length,
                         +r.all_streams_same_time_framing, r.frame_length_type, r.buffer_fullness, r.frame_length_bits,
                         +r.section_data_resilience, +r.scale_factor_data_resilience, +r.spectral_data_resilience,
                         +r.ld_sbr_present, +r.ld_sbr_sampling_rate, +r.ld_sbr_crc, r.amp_res, r.start_freq,
                         r.stop_freq, r.xover_band, +r.header_extra_1, r.freq_scale, r.alter_scale, r.noise_bands,
                         +r.header_extra_2, r.limiter_bands, r.limiter_gains, r.interpol_freq, r.smoothing_mode);
}

std::string write_hex(const stream_mux_config_t &record) {
  uint8_t out[64];
  size_t length = 0;
  EXPECT_EQ(aac_write_stream_mux_config(&record, out, sizeof out, &length), ERROR_SUCCESS);
  return hex_text(out, length);
}

TEST(StreamMuxConfig, WriterMatchesAnIndependentBitWriter) {
  std::vector<std::string> lines = split_lines(python_output(PYTHON_WRITER));
  ASSERT_EQ(lines.size(), 3u) << "python3 did not run";
  EXPECT_EQ(lines[0], "4001731a000000");
  EXPECT_EQ(lines[1], "4101731a000000");
  EXPECT_EQ(lines[2], "4001f1cc6000ff00");

  stream_mux_config_t ld{};
  ld.audio_object_type = 23;
  ld.frames_per_packet = 1;
  ld.sampling_frequency = 48000;
  ld.frame_length = 480;
  ld.all_streams_same_time_framing = 1;
  EXPECT_EQ(write_hex(ld), lines[0]);
  ld.frames_per_packet = 2;
  EXPECT_EQ(write_hex(ld), lines[1]);
  stream_mux_config_t eld{};
  eld.audio_object_type = 39;
  eld.frames_per_packet = 1;
  eld.sampling_frequency = 48000;
  eld.frame_length = 480;
  eld.all_streams_same_time_framing = 1;
  eld.buffer_fullness = 255;
  EXPECT_EQ(write_hex(eld), lines[2]);
  EXPECT_FALSE(aac_smc_is_aac_eld_sbr(&eld));

  // Reader, record, writer: the same bytes, and the record as written.
  for (const std::string &hex : lines) {
    std::vector<uint8_t> in = bytes_of(hex);
    stream_mux_config_t record;
    ASSERT_EQ(aac_parse_stream_mux_config(in.data(), in.size(), &record), ERROR_SUCCESS) << hex;
    EXPECT_EQ(write_hex(record), hex);
  }
  stream_mux_config_t parsed;
  std::vector<uint8_t> in = bytes_of(lines[2]);
  ASSERT_EQ(aac_parse_stream_mux_config(in.data(), in.size(), &parsed), ERROR_SUCCESS);
  EXPECT_EQ(fields(parsed), fields(eld));
  in = bytes_of(lines[0]);
  ASSERT_EQ(aac_parse_stream_mux_config(in.data(), in.size(), &parsed), ERROR_SUCCESS);
  EXPECT_EQ(parsed.audio_object_type, 23u);
  EXPECT_EQ(parsed.frames_per_packet, 1u);
  EXPECT_EQ(parsed.sampling_frequency, 48000u);
  EXPECT_EQ(parsed.frame_length, 480u);
  EXPECT_EQ(parsed.all_streams_same_time_framing, 1);
  EXPECT_EQ(parsed.frame_length_type, 0u);
  EXPECT_EQ(parsed.buffer_fullness, 0u);
  EXPECT_EQ(parsed.section_data_resilience + parsed.scale_factor_data_resilience + parsed.spectral_data_resilience, 0);
}

// Every field of an ELD record with SBR and both extra headers, and the
// frame-length type 1 of AAC-LD, survive writing and reading.
TEST(StreamMuxConfig, FullRecordsSurviveARoundTrip) {
  stream_mux_config_t eld{};
  eld.audio_object_type = 39;
  eld.frames_per_packet = 64;
  eld.sampling_frequency = 96000;
  eld.frame_length = 512;
  eld.frame_length_type = 0;
  eld.buffer_fullness = 0x5A;
  eld.scale_factor_data_resilience = 1;
  eld.ld_sbr_present = 1;
  eld.ld_sbr_crc = 1;
  eld.amp_res = 1;
  eld.start_freq = 13;
  eld.stop_freq = 9;
  eld.xover_band = 5;
  eld.header_extra_1 = 1;
  eld.freq_scale = 2;
  eld.alter_scale = 1;
  eld.noise_bands = 3;
  eld.header_extra_2 = 1;
  eld.limiter_bands = 1;
  eld.limiter_gains = 2;
  eld.smoothing_mode = 1;
  stream_mux_config_t ld{};
  ld.audio_object_type = 23;
  ld.frames_per_packet = 3;
  ld.sampling_frequency = 7350;
  ld.frame_length = 512;
  ld.frame_length_type = 1;
  ld.frame_length_bits = 511;
  ld.spectral_data_resilience = 1;
  for (const stream_mux_config_t &record : {eld, ld}) {
    uint8_t out[64];
    size_t length = 0;
    ASSERT_EQ(aac_write_stream_mux_config(&record, out, sizeof out, &length), ERROR_SUCCESS);
    stream_mux_config_t back;
    ASSERT_EQ(aac_parse_stream_mux_config(out, length, &back), ERROR_SUCCESS);
    EXPECT_EQ(fields(back), fields(record)) << hex_text(out, length);
  }
  EXPECT_TRUE(aac_smc_is_aac_eld_sbr(&eld));
}

TEST(StreamMuxConfig, ReaderRefusals) {
  struct {
    const char *hex;
    error_code rc;
    const char *line;
  } cases[] = {
      {"", ERROR_SYNTAX, "Stream mux config invalid: too short"},
      {"40", ERROR_SYNTAX, "Stream mux config invalid: too short"},
      {"4001", ERROR_SYNTAX, "Stream mux config invalid: too short"},
      {"4001731a", ERROR_SYNTAX, "Stream mux config invalid: too short"},
      {"4001731a00", ERROR_SYNTAX, "Stream mux config invalid: too short"},
      {"c001731a000000", ERROR_NOT_SUPPORTED, "audioMuxVersion=1 not supported"},
      {"8000", ERROR_NOT_SUPPORTED, "audioMuxVersion=1 not supported"},
      // numProgram 1, numLayer 1
      {"4011731a000000", ERROR_NOT_SUPPORTED, "Only 1 layer and 1 program supported."},
      {"4003731a000000", ERROR_NOT_SUPPORTED, "Only 1 layer and 1 program supported."},
      // channel configuration 2, frequency index 13 and 15, object type 2
      {"4001732a000000", ERROR_NOT_SUPPORTED, "channelConfiguration=2 not supported"},
      {"40017d1a000000", ERROR_SYNTAX, "Invalid samplingFrequencyIndex=0xd specified"},
      {"40017f1a000000", ERROR_SYNTAX, "Invalid samplingFrequencyIndex=0xf specified"},
      {"4000231a000000", ERROR_NOT_SUPPORTED, "AudioObjectType=2 not supported"},
      // dependsOnCoreCoder, extensionFlag3, epConfig, frameLengthType 2
      {"4001731e000000", ERROR_NOT_SUPPORTED, "DependsOnCoreCoder=1 not supported"},
      {"4001731a200000", ERROR_SYNTAX, "extensionFlag3 must be 0"},
      {"4001731a080000", ERROR_NOT_SUPPORTED, "epConfig=1 not supported"},
      {"4001731a0200", ERROR_NOT_SUPPORTED, "frameLengthType=2 not supported"},
      // ELD: an extension of type 1 whose second byte is not zero
      {"4001f1cc6024000200ff00", ERROR_NOT_SUPPORTED, "Extension bytes not supported"},
      // ELD: the extension bytes run out
      {"4001f1cc602400", ERROR_SYNTAX, "Stream mux config invalid: too short"},
  };
  for (const auto &c : cases) {
    std::string hex = c.hex;
    std::vector<uint8_t> in = bytes_of(hex);
    log_capture logs;
    stream_mux_config_t record;
    EXPECT_EQ(aac_parse_stream_mux_config(in.data(), in.size(), &record), c.rc) << hex;
    EXPECT_EQ(logs.count(c.line), 1) << hex << ": " << c.line;
  }
}

// What the reader accepts and the writer leaves out: ELD extensions of
// zero bytes (also with the long length escapes), other data and a CRC.
// Frames per packet up to 64 and rates above 48 kHz pass the reader; their
// users bound them.
TEST(StreamMuxConfig, ReaderAcceptsWhatTheWriterDrops) {
  std::string long_extension = "4001f1cc603ffe0004" + std::string(546, '0') + "ff00";
  struct {
    std::string hex, rewritten;
    uint32_t frames, rate;
  } cases[] = {
      {"4001f1cc6024000000ff00", "4001f1cc6000ff00", 1, 48000},
      {long_extension, "4001f1cc6000ff00", 1, 48000},
      {"4001731a0000c1c13ab0", "4001731a000000", 1, 48000},
      {"7f01701a000000", "7f01701a000000", 64, 96000},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> in = bytes_of(c.hex);
    stream_mux_config_t record;
    ASSERT_EQ(aac_parse_stream_mux_config(in.data(), in.size(), &record), ERROR_SUCCESS) << c.hex;
    EXPECT_EQ(record.frames_per_packet, c.frames);
    EXPECT_EQ(record.sampling_frequency, c.rate);
    EXPECT_EQ(write_hex(record), c.rewritten);
    // Any shorter input is refused (its missing bits read as zeros), and
    // ASan sees that nothing past it is read.
    for (size_t cut = 0; cut + 1 < in.size(); cut++) {
      std::vector<uint8_t> part(in.begin(), in.begin() + static_cast<long>(cut));
      EXPECT_NE(aac_parse_stream_mux_config(part.data(), part.size(), &record), ERROR_SUCCESS) << c.hex << " " << cut;
    }
  }
}

TEST(StreamMuxConfig, WriterRefusals) {
  stream_mux_config_t good{};
  good.audio_object_type = 23;
  good.frames_per_packet = 1;
  good.sampling_frequency = 48000;
  good.frame_length = 480;
  good.all_streams_same_time_framing = 1;
  struct {
    void (*change)(stream_mux_config_t *);
  } cases[] = {
      {[](stream_mux_config_t *c) { c->sampling_frequency = 47000; }},
      {[](stream_mux_config_t *c) { c->frame_length = 1024; }},
      {[](stream_mux_config_t *c) { c->frame_length_type = 2; }},
      {[](stream_mux_config_t *c) { c->audio_object_type = 2; }},
      {[](stream_mux_config_t *c) { c->audio_object_type = 32; }},
      {[](stream_mux_config_t *c) { c->frames_per_packet = 0; }},
      {[](stream_mux_config_t *c) { c->frames_per_packet = 65; }},
      {[](stream_mux_config_t *c) { c->buffer_fullness = 256; }},
      {[](stream_mux_config_t *c) {
         c->frame_length_type = 1;
         c->frame_length_bits = 512;
       }},
      {[](stream_mux_config_t *c) {
         c->audio_object_type = 39;
         c->ld_sbr_present = 1;
         c->start_freq = 16;
       }},
  };
  uint8_t out[64];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    stream_mux_config_t record = good;
    cases[i].change(&record);
    memset(out, 0xEE, sizeof out);
    size_t length = 99;
    EXPECT_EQ(aac_write_stream_mux_config(&record, out, sizeof out, &length), ERROR_INVALID_ARGUMENT) << i;
    EXPECT_EQ(out[0], 0xEE) << i;
  }
  size_t length = 0;
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(aac_write_stream_mux_config(&good, out, 6, &length), ERROR_OVERFLOW);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(aac_write_stream_mux_config(&good, out, 7, &length), ERROR_SUCCESS);
  EXPECT_EQ(hex_text(out, 8), "4001731a000000ee");
}

}  // namespace
