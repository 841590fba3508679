// Any bytes as a signalled codec configuration record, applied to an
// encoder and a decoder of every registered codec. A configuration the
// codec takes leaves it sound: its timing parameters stay within what the
// jitter buffer holds, and it codes a frame afterwards.
#include <cstdlib>
#include <vector>

#include "codecs/audio/generic/audio_codec.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

namespace {

long parameter(audio_codec_t *codec, bool encoder, const char *name) {
  char text[32];
  error_code r = encoder ? audio_encoder_get_parameter(codec, name, text, sizeof text)
                         : audio_decoder_get_parameter(codec, name, text, sizeof text);
  FUZZ_CHECK(r == ERROR_SUCCESS, "%s: %d", name, (int)r);
  return atol(text);
}

std::vector<uint8_t> encoded_frame(uint32_t id, const uint8_t *blob, size_t size, std::vector<int16_t> &pcm,
                                   uint64_t rate) {
  audio_codec_t codec{};
  std::vector<uint8_t> out;
  if (audio_encoder_create(&codec, id) != ERROR_SUCCESS) return out;
  if (audio_encoder_configure(&codec, blob, size) == ERROR_SUCCESS && audio_encoder_init(&codec) == ERROR_SUCCESS &&
      parameter(&codec, true, "samples_per_frame") == static_cast<long>(pcm.size())) {
    audio_frame_t frame;
    audio_make(&frame, rate, pcm.size(), pcm.data());
    out.resize(pcm.size());
    size_t length = out.size();
    if (audio_encoder_encode(&codec, &frame, out.data(), &length) == ERROR_SUCCESS)
      out.resize(length);
    else
      out.clear();
  }
  audio_encoder_destroy(&codec);
  return out;
}

void exercise(uint32_t id, bool encoder, const uint8_t *blob, size_t size) {
  audio_codec_t codec{};
  if ((encoder ? audio_encoder_create(&codec, id) : audio_decoder_create(&codec, id)) != ERROR_SUCCESS) return;
  error_code r = encoder ? audio_encoder_configure(&codec, blob, size) : audio_decoder_configure(&codec, blob, size);
  // The AAC-ELD encoder takes configurations its coder cannot run yet: its
  // init refuses them, and that refusal is all there is to check.
  const bool init_may_refuse = encoder && id == AUDIO_CODEC_AAC_ELD;
  if (r == ERROR_SUCCESS && (encoder ? audio_encoder_init(&codec) : audio_decoder_init(&codec)) != ERROR_SUCCESS) {
    FUZZ_CHECK(init_may_refuse, "init");
    r = ERROR_NOT_SUPPORTED;
  }
  if (r == ERROR_SUCCESS) {
    const long samples = parameter(&codec, encoder, "samples_per_frame");
    const long frame_ms = parameter(&codec, encoder, "frame_size");
    FUZZ_CHECK(frame_ms >= 1 && frame_ms <= 500 && samples >= 1 && samples <= 4800, "%ld ms, %ld samples", frame_ms,
               samples);
    const uint64_t rate = static_cast<uint64_t>(parameter(&codec, encoder, "sample_rate"));
    std::vector<int16_t> pcm(static_cast<size_t>(samples), 1234);
    if (encoder) {
      audio_frame_t frame;
      audio_make(&frame, rate, pcm.size(), pcm.data());
      std::vector<uint8_t> out(pcm.size());
      size_t length = out.size();
      FUZZ_CHECK(audio_encoder_encode(&codec, &frame, out.data(), &length) == ERROR_SUCCESS, "encode");
    } else {
      // The payload is what this codec's encoder makes of one frame under the
      // same configuration, since some codecs take only whole blocks; else a
      // quarter of a byte per sample, which leaves room at every rate.
      std::vector<uint8_t> payload = encoded_frame(id, blob, size, pcm, rate);
      // Bytes no encoder made may be refused by a codec that checks its
      // framing (AAC's LATM); only an encoder's own frame must decode.
      const bool own = !payload.empty();
      if (!own) payload.assign(pcm.size() / 4, 0x55);
      // Decoded into the room the jitter buffer gives: a coder may carry a
      // code between calls, so a frame's payload can give a little more.
      std::vector<int16_t> room(4800);
      audio_frame_t frame;
      audio_make(&frame, rate, room.size(), room.data());
      size_t length = payload.size();
      const error_code decoded = audio_decoder_decode(&codec, payload.data(), &length, &frame);
      FUZZ_CHECK(!own || decoded == ERROR_SUCCESS, "decode: codec %u, %zu bytes", id, payload.size());
    }
  }
  if (encoder)
    audio_encoder_destroy(&codec);
  else
    audio_decoder_destroy(&codec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);  // exactly the input's size on the heap
  for (uint32_t id = 0; id < AUDIO_CODEC_MAX; id++) {
    exercise(id, true, blob.data(), blob.size());
    exercise(id, false, blob.data(), blob.size());
  }
  return 0;
}
