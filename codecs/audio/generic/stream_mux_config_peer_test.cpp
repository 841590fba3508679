// libavcodec's LATM decoder reads what our writer produces: each
// StreamMuxConfig goes in-band into a LOAS frame, and the decoder takes
// from it the AudioSpecificConfig it then decodes with (its extradata).

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <string>
#include <vector>

#include "codecs/audio/generic/stream_mux_config.h"
#include "tests/support/python_oracle.h"

namespace {

struct bit_builder {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      bits++;
    }
  }
};

std::vector<std::string> av_errors;

void capture(void *, int level, const char *format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  av_errors.push_back(line);
}

// The ASC libavcodec keeps after reading one LOAS frame carrying `smc`
// (`smc_bits` of its bytes, the writer's zero padding left out) and a
// one-byte payload.
std::vector<uint8_t> asc_seen_by_libavcodec(const std::vector<uint8_t> &smc, size_t smc_bits) {
  bit_builder element;
  element.put(0, 1);  // useSameStreamMux
  for (size_t i = 0; i < smc_bits; i++) element.put((smc[i / 8] >> (7 - i % 8)) & 1, 1);
  element.put(1, 8);  // PayloadLengthInfo: one byte
  element.put(0, 8);  // the payload
  bit_builder loas;
  loas.put(0x2B7, 11);
  loas.put(static_cast<uint32_t>(element.bytes.size()), 13);
  for (uint8_t b : element.bytes) loas.put(b, 8);

  const AVCodec *latm = avcodec_find_decoder(AV_CODEC_ID_AAC_LATM);
  EXPECT_NE(latm, nullptr);
  if (latm == nullptr) return {};
  AVCodecContext *context = avcodec_alloc_context3(latm);
  EXPECT_EQ(avcodec_open2(context, latm, nullptr), 0);
  AVPacket *packet = av_packet_alloc();
  std::vector<uint8_t> data(loas.bytes);
  data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  packet->data = data.data();
  packet->size = static_cast<int>(loas.bytes.size());
  avcodec_send_packet(context, packet);
  std::vector<uint8_t> asc(context->extradata, context->extradata + context->extradata_size);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return asc;
}

TEST(StreamMuxConfigPeer, LibavcodecReadsWhatWeWrite) {
  av_log_set_callback(capture);
  stream_mux_config_t ld{};
  ld.audio_object_type = 23;
  ld.frames_per_packet = 1;
  ld.sampling_frequency = 48000;
  ld.frame_length = 480;
  ld.all_streams_same_time_framing = 1;
  stream_mux_config_t eld = ld;
  eld.audio_object_type = 39;
  eld.buffer_fullness = 255;
  stream_mux_config_t ld_32k = ld;
  ld_32k.sampling_frequency = 32000;
  ld_32k.frame_length = 512;
  struct {
    stream_mux_config_t record;
    size_t bits;      // the syntax's bits before the padding
    const char *asc;  // AudioSpecificConfig: type, rate index, mono, then the type's own fields
  } cases[] = {
      {ld, 50, "b98d"},       // 10111 0011 0001 1 0 1 000 0 (and epConfig 00)
      {eld, 58, "f8e630"},    // 11111 000111 0011 0001 1 000 0 0000 (and epConfig 00)
      {ld_32k, 50, "ba89"},   // 10111 0101 0001 0 0 1 000 0
  };
  for (const auto &c : cases) {
    uint8_t smc[64];
    size_t length = 0;
    ASSERT_EQ(aac_write_stream_mux_config(&c.record, smc, sizeof smc, &length), ERROR_SUCCESS);
    ASSERT_EQ(length, (c.bits + 7) / 8);
    av_errors.clear();
    std::vector<uint8_t> asc = asc_seen_by_libavcodec(std::vector<uint8_t>(smc, smc + length), c.bits);
    std::string seen = hex_text(asc.data(), asc.size());
    EXPECT_EQ(seen.substr(0, std::string(c.asc).size()), c.asc) << hex_text(smc, length);
    for (const std::string &line : av_errors)
      EXPECT_EQ(line.find("config"), std::string::npos) << hex_text(smc, length) << ": " << line;
  }
  av_log_set_callback(av_log_default_callback);
}

}  // namespace
