// Any bytes as LATM payloads for an AAC decoder configured with one of the
// system's stream configurations. The first byte picks the configuration;
// then each record is a flags byte (bit 0: conceal instead of a payload,
// bit 1: an empty payload, the next frame of the packet; bit 2: a frame
// one sample short), a 16-bit length and that many payload bytes. An
// in-band configuration may change the stream's frame length and rate, so
// room and results are held to what the decoder reports at each step. One
// decoder of each codec serves every input: each input configures and
// initialises it again, as a new receive stream does, which gives it a
// fresh library decoder. An input ends at its fourth refused payload.
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "codecs/audio/generic/audio_codec.h"
#include "fuzz/fuzz_support.h"

namespace {

audio_codec_t aac{}, eld{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  av_log_set_level(AV_LOG_QUIET);  // libavcodec's own lines about bad units
  FUZZ_CHECK(audio_decoder_create(&aac, AUDIO_CODEC_AAC) == ERROR_SUCCESS, "create");
  FUZZ_CHECK(audio_decoder_create(&eld, AUDIO_CODEC_AAC_ELD) == ERROR_SUCCESS, "create");
  return 0;
}

namespace {

struct stream_config {
  uint32_t id;
  const char *config;
};

// The decoder's samples a frame and rate; 480 at 48000 before it has a
// stream.
void stream_of(audio_codec_t *codec, uint64_t *samples, uint64_t *rate) {
  char text[32];
  *samples = 480;
  *rate = 48000;
  if (audio_decoder_get_parameter(codec, "samples_per_frame", text, sizeof text) == ERROR_SUCCESS)
    *samples = strtoull(text, nullptr, 10);
  if (audio_decoder_get_parameter(codec, "sample_rate", text, sizeof text) == ERROR_SUCCESS)
    *rate = strtoull(text, nullptr, 10);
}

// LD 480 and 512 with one or two frames per packet, and ELD 480.
constexpr stream_config CONFIGS[] = {{AUDIO_CODEC_AAC, "4001731a00ff00"},
                                     {AUDIO_CODEC_AAC, "4101731a00ff00"},
                                     {AUDIO_CODEC_AAC, "4001731200ff00"},
                                     {AUDIO_CODEC_AAC, "4101731200ff00"},
                                     {AUDIO_CODEC_AAC_ELD, "4001f1cc6000ff00"}};

// Every second refusal reopens the library decoder, whose fresh channel
// state costs far more than decoding: a run of empty records made inputs
// of a hundred reopens. Two reopens reach every step of the recovery.
constexpr int MAX_REFUSALS = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const stream_config &c = CONFIGS[data[0] % (sizeof CONFIGS / sizeof CONFIGS[0])];
  audio_codec_t &codec = c.id == AUDIO_CODEC_AAC ? aac : eld;
  FUZZ_CHECK(audio_decoder_set_parameter(&codec, "stream_mux_config", c.config) == ERROR_SUCCESS, "config");
  FUZZ_CHECK(audio_decoder_init(&codec) == ERROR_SUCCESS, "init");
  int refusals = 0;
  size_t at = 1;
  while (at + 3 <= size && refusals < MAX_REFUSALS) {
    const uint8_t flags = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    const bool conceal = flags & 1, empty = flags & 2, short_frame = flags & 4;
    if (conceal) FUZZ_CHECK(audio_decoder_set_parameter(&codec, "conceal", "") == ERROR_SUCCESS, "conceal");
    uint64_t expected = 0, rate = 0;
    stream_of(&codec, &expected, &rate);
    const uint64_t room = short_frame ? expected - 1 : expected;
    std::vector<int16_t> samples(room + 1, 0x1234);
    audio_frame_t frame{7, room, samples.data(), 0};
    size_t given = empty ? 0 : payload.size();
    const error_code r =
        audio_decoder_decode(&codec, empty || payload.empty() ? nullptr : payload.data(), &given, &frame);
    FUZZ_CHECK(samples[room] == 0x1234, "wrote past the frame");
    if (short_frame) {
      FUZZ_CHECK(r == ERROR_OUT_OF_MEMORY, "short frame gave %d", static_cast<int>(r));
      continue;
    }
    if (r == ERROR_UNKNOWN) refusals++;
    FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_UNKNOWN || r == ERROR_OUT_OF_MEMORY, "decode gave %d",
               static_cast<int>(r));
    if (r == ERROR_SUCCESS) {
      stream_of(&codec, &expected, &rate);
      FUZZ_CHECK(frame.sample_rate == rate && frame.number_of_samples == expected && expected <= room,
                 "%lu samples at %lu", static_cast<unsigned long>(frame.number_of_samples),
                 static_cast<unsigned long>(frame.sample_rate));
    }
  }
  return 0;
}
