// The iLBC plug-in (id 9): 20 and 30 ms blocks at 8000 Hz through our own
// coder, with one block of concealment on request.
//
// Payload lengths are checked before anything is written: a payload is a
// whole number of blocks that fits the frame, or it is refused with 4.

#include <cstring>
#include <new>

#include "base/qzc/os/initdata.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/audio_codec_param.h"
#include "codecs/audio/ilbc/ilbc_decoder.h"
#include "codecs/audio/ilbc/ilbc_encoder.h"

namespace {

constexpr uint64_t SAMPLE_RATE = 8000;
// Decoded speech goes through the pitch enhancer, as RFC 3951's decoder
// does by default; it costs 5 or 10 ms of delay.
constexpr bool kEnhance = true;

struct ilbc_state {
  int32_t payload_type;
  int32_t frame_size;  // ms: 20 or 30, taking effect at init
  bool conceal;
  bool is_encoder;
  ilbc_encoder_t encoder;
  ilbc_decoder_t decoder;
};

ilbc_state *state_of(audio_codec_t *codec) { return static_cast<ilbc_state *>(codec->state); }

error_code create(audio_codec_t *codec, bool is_encoder) {
  auto *s = new (std::nothrow) ilbc_state{};
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  s->payload_type = 98;
  s->frame_size = 20;
  s->is_encoder = is_encoder;
  ilbc_encoder_init(&s->encoder, &ilbc_mode_20);
  ilbc_decoder_init(&s->decoder, &ilbc_mode_20, kEnhance);
  codec->state = s;
  return ERROR_SUCCESS;
}

error_code encoder_create(audio_codec_t *codec, uint32_t) { return create(codec, true); }
error_code decoder_create(audio_codec_t *codec, uint32_t) { return create(codec, false); }

error_code set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  ilbc_state *s = state_of(codec);
  int64_t v = 0;
  const bool number = audio_codec_param_number(value, &v);
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_payload_type(value, -1, &s->payload_type);
  if (strcmp(name, "frame_size") == 0) {
    if (!number || (v != 20 && v != 30)) return ERROR_INVALID_ARGUMENT;
    s->frame_size = static_cast<int32_t>(v);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "conceal") == 0 && !s->is_encoder) {
    s->conceal = true;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

// A value cut to fit the buffer still counts as read.
error_code print(char *buffer, size_t size, const char *text) {
  audio_codec_param_print(buffer, size, "%s", text);
  return ERROR_SUCCESS;
}

error_code get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  const ilbc_state *s = state_of(codec);
  if (strcmp(name, "rtp_payload_type") == 0) {
    audio_codec_param_print(buffer, size, "%d", s->payload_type);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "frame_size") == 0) {
    audio_codec_param_print(buffer, size, "%lu", static_cast<unsigned long>(s->frame_size));
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "samples_per_frame") == 0) {
    audio_codec_param_print(buffer, size, "%lu", static_cast<unsigned long>(s->frame_size * 8));
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sample_rate") == 0 || strcmp(name, "rtp_clock_rate") == 0) return print(buffer, size, "8000");
  if (strcmp(name, "can_conceal") == 0 && !s->is_encoder) return print(buffer, size, "true");
  return ERROR_NOT_SUPPORTED;
}

error_code init(audio_codec_t *codec) {
  ilbc_state *s = state_of(codec);
  const ilbc_mode_t *mode = ilbc_mode_of(s->frame_size);
  if (s->is_encoder)
    ilbc_encoder_init(&s->encoder, mode);
  else
    ilbc_decoder_init(&s->decoder, mode, kEnhance);
  s->conceal = false;
  return ERROR_SUCCESS;
}

error_code encode(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output, size_t *length) {
  ilbc_state *s = state_of(codec);
  const ilbc_mode_t *mode = s->encoder.mode;
  const uint64_t n = frame->number_of_samples;
  if (n == 0) return ERROR_UNKNOWN;
  if (n % static_cast<uint64_t>(mode->block) != 0) return ERROR_INVALID_ARGUMENT;
  const uint64_t blocks = n / static_cast<uint64_t>(mode->block);
  if (*length < blocks * static_cast<uint64_t>(mode->bytes)) return ERROR_OUT_OF_MEMORY;
  for (uint64_t b = 0; b < blocks; b++)
    ilbc_encode_block(&s->encoder, frame->samples + b * mode->block, output + b * mode->bytes);
  *length = blocks * static_cast<size_t>(mode->bytes);
  return ERROR_SUCCESS;
}

// The payload's mode: the decoder's own when the length is a whole number
// of its blocks, else the other mode's (the decoder then follows it, as
// the sender changed mode), else none.
const ilbc_mode_t *payload_mode(const ilbc_mode_t *current, size_t length) {
  const ilbc_mode_t *other = current == &ilbc_mode_20 ? &ilbc_mode_30 : &ilbc_mode_20;
  if (length % static_cast<size_t>(current->bytes) == 0) return current;
  if (length % static_cast<size_t>(other->bytes) == 0) return other;
  return nullptr;
}

error_code decode(audio_codec_t *codec, const uint8_t *payload, size_t *length, audio_frame_t *frame) {
  ilbc_state *s = state_of(codec);
  if (s->conceal) {
    const ilbc_mode_t *mode = s->decoder.mode;
    if (frame->number_of_samples < static_cast<uint64_t>(mode->block)) return ERROR_OUT_OF_MEMORY;
    ilbc_conceal_block(&s->decoder, frame->samples);
    s->conceal = false;
    frame->sample_rate = SAMPLE_RATE;
    frame->number_of_samples = static_cast<uint64_t>(mode->block);
    return ERROR_SUCCESS;
  }
  if (payload == nullptr || *length == 0) return ERROR_UNKNOWN;
  const ilbc_mode_t *mode = payload_mode(s->decoder.mode, *length);
  if (mode == nullptr) return ERROR_OUT_OF_MEMORY;
  const size_t blocks = *length / static_cast<size_t>(mode->bytes);
  if (frame->number_of_samples / static_cast<uint64_t>(mode->block) < blocks) return ERROR_OUT_OF_MEMORY;
  if (mode != s->decoder.mode) ilbc_decoder_init(&s->decoder, mode, kEnhance);
  for (size_t b = 0; b < blocks; b++)
    ilbc_decode_block(&s->decoder, payload + b * mode->bytes, frame->samples + b * mode->block);
  frame->sample_rate = SAMPLE_RATE;
  frame->number_of_samples = blocks * static_cast<uint64_t>(mode->block);
  return ERROR_SUCCESS;
}

error_code destroy(audio_codec_t *codec) {
  delete state_of(codec);
  codec->state = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(registration_constructor_audio_codec_ilbc) {
  audio_codec_ops_t decoder{};
  decoder.nice_name = "iLBC";
  decoder.name = "ilbc";
  decoder.create = decoder_create;
  decoder.set_parameter = set_parameter;
  decoder.get_parameter = get_parameter;
  decoder.init = init;
  decoder.decode = ::decode;
  decoder.destroy = destroy;
  audio_codec_ops_t encoder = decoder;
  encoder.create = encoder_create;
  encoder.encode = ::encode;
  audio_decoder_register(AUDIO_CODEC_ILBC, &decoder);
  audio_encoder_register(AUDIO_CODEC_ILBC, &encoder);
}
