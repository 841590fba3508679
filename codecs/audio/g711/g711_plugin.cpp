// The G.711 plug-ins: A-law (id 2) and mu-law (id 3), one parameter
// handler for both directions and both laws.

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/qzc/os/initdata.h"
#include "codecs/audio/g711/g711.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/audio_codec_param.h"

namespace {

constexpr uint64_t SAMPLE_RATE = 8000;
constexpr int64_t BITRATE = 64000;
// The jitter buffer keeps 500 ms of packets; a longer packet leaves it no
// slot, and a huge one wraps the samples per frame to 0.
constexpr int64_t MAX_FRAME_MS = 500;

struct g711_state {
  int64_t frame_size;
  int32_t payload_type;
};

bool is_alaw(const audio_codec_t *codec) { return codec->id == AUDIO_CODEC_G711A; }

g711_state *state_of(audio_codec_t *codec) { return static_cast<g711_state *>(codec->state); }

error_code g711_create(audio_codec_t *codec, uint32_t) {
  auto *s = new (std::nothrow) g711_state{10, is_alaw(codec) ? 8 : 0};
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  codec->state = s;
  return ERROR_SUCCESS;
}

error_code g711_set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  g711_state *s = state_of(codec);
  int64_t v = 0;
  const bool number = audio_codec_param_number(value, &v);
  if (strcmp(name, "frame_size") == 0) {
    if (!number || v < 1 || v > MAX_FRAME_MS) return ERROR_INVALID_ARGUMENT;
    s->frame_size = v;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sample_rate") == 0)
    return number && v == static_cast<int64_t>(SAMPLE_RATE) ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "bitrate") == 0) return number && v == BITRATE ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "rtp_payload_type") == 0)
    return audio_codec_param_payload_type(value, is_alaw(codec) ? 8 : 0, &s->payload_type);
  return ERROR_INVALID_ARGUMENT;
}

error_code g711_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  const g711_state *s = state_of(codec);
  if (strcmp(name, "frame_size") == 0) return audio_codec_param_print(buffer, size, "%lu", (unsigned long)s->frame_size);
  if (strcmp(name, "samples_per_frame") == 0)
    return audio_codec_param_print(buffer, size, "%lu", (unsigned long)(s->frame_size * 8));
  if (strcmp(name, "sample_rate") == 0 || strcmp(name, "rtp_clock_rate") == 0)
    return audio_codec_param_print(buffer, size, "8000");
  if (strcmp(name, "bitrate") == 0) return audio_codec_param_print(buffer, size, "64000");
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "%d", s->payload_type);
  return ERROR_INVALID_ARGUMENT;
}

error_code g711_init(audio_codec_t *) { return ERROR_SUCCESS; }

error_code g711_encode(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output, size_t *length) {
  if (frame->sample_rate != SAMPLE_RATE) return ERROR_INVALID_ARGUMENT;
  if (*length < frame->number_of_samples) return ERROR_OUT_OF_MEMORY;
  if (is_alaw(codec))
    alaw_encode(frame->samples, output, frame->number_of_samples);
  else
    ulaw_encode(frame->samples, output, frame->number_of_samples);
  *length = frame->number_of_samples;
  return ERROR_SUCCESS;
}

error_code g711_decode(audio_codec_t *codec, const uint8_t *payload, size_t *length, audio_frame_t *frame) {
  if (frame->number_of_samples < *length) return ERROR_OUT_OF_MEMORY;
  frame->sample_rate = SAMPLE_RATE;
  frame->number_of_samples = *length;
  if (*length == 0) return ERROR_SUCCESS;
  if (is_alaw(codec))
    alaw_decode(payload, frame->samples, *length);
  else
    ulaw_decode(payload, frame->samples, *length);
  return ERROR_SUCCESS;
}

error_code g711_destroy(audio_codec_t *codec) {
  delete state_of(codec);
  codec->state = nullptr;
  return ERROR_SUCCESS;
}

void register_g711(uint32_t id, const char *name, const char *nice_name) {
  audio_codec_ops_t decoder{};
  decoder.nice_name = nice_name;
  decoder.name = name;
  decoder.create = g711_create;
  decoder.set_parameter = g711_set_parameter;
  decoder.get_parameter = g711_get_parameter;
  decoder.init = g711_init;
  decoder.decode = g711_decode;
  decoder.destroy = g711_destroy;
  audio_codec_ops_t encoder = decoder;
  encoder.encode = g711_encode;
  audio_decoder_register(id, &decoder);
  audio_encoder_register(id, &encoder);
}

}  // namespace

QZ_INITDATA(registration_constructor_audio_codec_g711a) {
  register_g711(AUDIO_CODEC_G711A, "g711a", "G.711 A-law");
}

QZ_INITDATA(registration_constructor_audio_codec_g711u) {
  register_g711(AUDIO_CODEC_G711U, "g711u", "G.711 mu-law");
}
