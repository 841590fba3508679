// The G.722 plug-in (id 4): parameters, rate and size rules around our
// G.722 coder, one parameter handler for both directions.

#include <cstring>
#include <new>

#include "base/qzc/os/initdata.h"
#include "codecs/audio/g722/g722_coder.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/audio_codec_param.h"

namespace {

constexpr uint64_t SAMPLE_RATE = 16000;
// The jitter buffer holds 500 ms of packets and decodes into frames of at
// most 4800 samples: 300 ms at 16 kHz.
constexpr int64_t MAX_FRAME_MS = 300;

struct g722_state {
  int64_t bitrate;
  int64_t frame_size;
  int32_t payload_type;
  g722_coder_t coder;
};

g722_state *state_of(audio_codec_t *codec) { return static_cast<g722_state *>(codec->state); }

error_code g722_create(audio_codec_t *codec, uint32_t) {
  auto *s = new (std::nothrow) g722_state{};
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  s->bitrate = 64000;
  s->frame_size = 10;
  s->payload_type = 9;
  // Usable before init, which only resets it.
  g722_encoder_init(&s->coder, s->bitrate);
  codec->state = s;
  return ERROR_SUCCESS;
}

error_code g722_set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  g722_state *s = state_of(codec);
  int64_t v = 0;
  const bool number = audio_codec_param_number(value, &v);
  if (strcmp(name, "bitrate") == 0) {
    if (!number || (v != 48000 && v != 56000 && v != 64000)) return ERROR_INVALID_ARGUMENT;
    s->bitrate = v;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sample_rate") == 0)
    return number && v == static_cast<int64_t>(SAMPLE_RATE) ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "frame_size") == 0) {
    if (!number || v < 1 || v > MAX_FRAME_MS) return ERROR_INVALID_ARGUMENT;
    s->frame_size = v;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_payload_type(value, 9, &s->payload_type);
  return ERROR_INVALID_ARGUMENT;
}

error_code g722_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  const g722_state *s = state_of(codec);
  if (strcmp(name, "bitrate") == 0) return audio_codec_param_print(buffer, size, "%lu", (unsigned long)s->bitrate);
  if (strcmp(name, "sample_rate") == 0) return audio_codec_param_print(buffer, size, "16000");
  if (strcmp(name, "frame_size") == 0) return audio_codec_param_print(buffer, size, "%lu", (unsigned long)s->frame_size);
  if (strcmp(name, "samples_per_frame") == 0)
    return audio_codec_param_print(buffer, size, "%lu", (unsigned long)(s->frame_size * 16));
  if (strcmp(name, "rtp_clock_rate") == 0) return audio_codec_param_print(buffer, size, "8000");
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "%d", s->payload_type);
  return ERROR_INVALID_ARGUMENT;
}

error_code g722_init(audio_codec_t *codec) {
  g722_state *s = state_of(codec);
  return g722_encoder_init(&s->coder, s->bitrate) ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
}

// Room for every byte the coder may write, counting bits left waiting by
// the call before; odd sample counts are refused, as the coder takes pairs.
error_code g722_encode(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output, size_t *length) {
  g722_state *s = state_of(codec);
  if (frame->sample_rate != SAMPLE_RATE || frame->number_of_samples % 2 != 0) return ERROR_INVALID_ARGUMENT;
  if (*length < g722_encoded_size_max(s->coder.bits_per_code, frame->number_of_samples)) return ERROR_OUT_OF_MEMORY;
  *length = g722_encoder_code(&s->coder, frame->samples, frame->number_of_samples, output);
  return ERROR_SUCCESS;
}

// At 56 and 48 kbit/s a code can wait from the call before, so a payload
// may yield one pair more than its length alone gives; the room asked for
// counts it.
error_code g722_decode(audio_codec_t *codec, const uint8_t *payload, size_t *length, audio_frame_t *frame) {
  g722_state *s = state_of(codec);
  if (frame->number_of_samples < g722_decoded_size_max(s->coder.bits_per_code, *length)) return ERROR_OUT_OF_MEMORY;
  frame->sample_rate = SAMPLE_RATE;
  frame->number_of_samples = g722_decoder_code(&s->coder, payload, *length, frame->samples);
  return ERROR_SUCCESS;
}

error_code g722_destroy(audio_codec_t *codec) {
  delete state_of(codec);
  codec->state = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(registration_constructor_audio_codec_g722) {
  audio_codec_ops_t decoder{};
  decoder.nice_name = "G.722";
  decoder.name = "g722";
  decoder.create = g722_create;
  decoder.set_parameter = g722_set_parameter;
  decoder.get_parameter = g722_get_parameter;
  decoder.init = g722_init;
  decoder.decode = g722_decode;
  decoder.destroy = g722_destroy;
  audio_codec_ops_t encoder = decoder;
  encoder.encode = g722_encode;
  audio_decoder_register(AUDIO_CODEC_G722, &decoder);
  audio_encoder_register(AUDIO_CODEC_G722, &encoder);
}
