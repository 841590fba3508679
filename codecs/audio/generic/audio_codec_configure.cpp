// Codec configurations for audio codecs: what each codec's configuration
// must hold, and the walk that hands a set's entries to a plug-in as text.

#include "codecs/audio/generic/audio_codec_configure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"

namespace {

constexpr uint32_t PT = CODEC_P_PAYLOAD_TYPE;
constexpr uint32_t RATE = CODEC_P_AUDIO_SAMPLE_RATE;
constexpr uint32_t FRAME = CODEC_P_AUDIO_FRAME_SIZE;
constexpr uint32_t BITRATE = CODEC_P_AUDIO_BITRATE;
constexpr uint32_t SMC = CODEC_P_AAC_STREAM_MUX_CONFIG;
constexpr uint32_t SBR = CODEC_P_AAC_SBR;
constexpr uint32_t ENDIAN = CODEC_P_G7221_ENDIANNESS;

// The StreamMuxConfig a default AAC decoder configuration carries: AAC-LD,
// 48000 Hz, one channel, 480-sample frames, one frame per packet.
constexpr uint8_t DEFAULT_STREAM_MUX_CONFIG[] = {0x40, 0x01, 0x73, 0x1A, 0x00, 0x00, 0x00};

struct param_name_t {
  uint32_t id;
  const char *name;
};

constexpr param_name_t PARAM_NAMES[] = {
    {PT, "rtp_payload_type"}, {RATE, "sample_rate"},       {FRAME, "frame_size"},
    {BITRATE, "bitrate"},     {SMC, "stream_mux_config"}, {SBR, "sbr"},
    {ENDIAN, "g7221_endianness"},
};

const codec_spec_t *find_spec(uint32_t id, bool is_encoder) {
  const codec_spec_t *specs = is_encoder ? audio_encoder_specs : audio_decoder_specs;
  for (size_t i = 0; i < 11; i++)
    if (specs[i].codec == id) return &specs[i];
  return nullptr;
}

const char *codec_name(uint32_t id) {
  const char *name = audio_codec_name_of_id(id);
  return name != nullptr ? name : "";
}

// Numbers and truth values as "%u", byte strings as lower-case hex.
error_code value_text(const codec_param_t *param, char *text, size_t size) {
  switch (param->type) {
    case CODEC_PARAM_UINT32:
      snprintf(text, size, "%u", param->value.u32);
      return ERROR_SUCCESS;
    case CODEC_PARAM_BOOL:
      snprintf(text, size, "%u", static_cast<unsigned>(param->value.boolean));
      return ERROR_SUCCESS;
    case CODEC_PARAM_BYTES: {
      if (param->length > CODEC_PARAM_MAX_BYTES) return ERROR_INVALID_ARGUMENT;
      return binary_to_hex_string(text, size, param->value.bytes, param->length);
    }
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

}  // namespace

const codec_spec_t audio_encoder_specs[11] = {
    {AUDIO_CODEC_TRIVIAL, {PT, RATE, BITRATE}},
    {AUDIO_CODEC_G711A, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G711U, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G722, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G7221, {PT, RATE, BITRATE, FRAME, ENDIAN}},
    {AUDIO_CODEC_G728, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_AAC, {PT, BITRATE, FRAME}},
    {AUDIO_CODEC_AAC_ELD, {PT, RATE, BITRATE, FRAME, SBR}},
    {AUDIO_CODEC_ILBC, {PT, FRAME}},
    {AUDIO_CODEC_OPUS, {PT, RATE, FRAME}},
    {AUDIO_CODEC_G719, {PT, BITRATE}},
};

const codec_spec_t audio_decoder_specs[11] = {
    {AUDIO_CODEC_TRIVIAL, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G711A, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G711U, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G722, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_G7221, {PT, RATE, BITRATE, FRAME, ENDIAN}},
    {AUDIO_CODEC_G728, {PT, RATE, BITRATE, FRAME}},
    {AUDIO_CODEC_AAC, {PT, SMC}},
    {AUDIO_CODEC_AAC_ELD, {PT, SMC}},
    {AUDIO_CODEC_ILBC, {PT, FRAME}},
    {AUDIO_CODEC_OPUS, {PT, RATE, FRAME}},
    {AUDIO_CODEC_G719, {PT, BITRATE}},
};

const char *audio_codec_param_text_name(uint32_t param_id) {
  for (const auto &p : PARAM_NAMES)
    if (p.id == param_id) return p.name;
  return nullptr;
}

error_code audio_codec_config_validate(uint32_t id, bool is_encoder, const codec_config_t *set) {
  return codec_config_validate(set, id, is_encoder ? audio_encoder_specs : audio_decoder_specs, 11) == 0
             ? ERROR_SUCCESS
             : ERROR_UNKNOWN;
}

error_code audio_codec_configure(audio_codec_t *codec, uint32_t id, bool is_encoder, const codec_config_t *set) {
  error_code rc = audio_codec_config_validate(id, is_encoder, set);
  if (rc != ERROR_SUCCESS) return rc;
  for (const codec_param_t &param : set->params) {
    if (param.id == 0) continue;
    const char *name = audio_codec_param_text_name(param.id);
    if (name == nullptr) {
      QZ_WARN(DEBUG_AUDIO, "unexpected parameter id:%d(%s) type:%d", static_cast<int>(param.id),
              codec_config_param_name(param.id), static_cast<int>(param.type));
      return ERROR_INVALID_ARGUMENT;
    }
    char text[256];
    rc = value_text(&param, text, sizeof text);
    if (rc != ERROR_SUCCESS) {
      if (param.type == CODEC_PARAM_IMAGE_SIZE || param.type > CODEC_PARAM_IMAGE_SIZE)
        QZ_WARN(DEBUG_AUDIO, "unexpected parameter id:%d(%s) type:%d", static_cast<int>(param.id),
                codec_config_param_name(param.id), static_cast<int>(param.type));
      return rc;
    }
    QZ_DEBUG(DEBUG_AUDIO, "setting %s = %s", name, text);
    rc = is_encoder ? audio_encoder_set_parameter(codec, name, text) : audio_decoder_set_parameter(codec, name, text);
    if (rc != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_AUDIO, "%s: error setting %s", codec_name(codec->id), name);
      return rc;
    }
  }
  return ERROR_SUCCESS;
}

error_code audio_codec_config_build(uint32_t payload_type, uint32_t sample_rate, uint32_t bitrate,
                                    uint32_t frame_size, codec_config_t *set) {
  memset(set, 0, sizeof(*set));
  const uint32_t ids[4] = {PT, RATE, BITRATE, FRAME};
  const uint32_t values[4] = {payload_type, sample_rate, bitrate, frame_size};
  for (int i = 0; i < 4; i++) {
    set->params[i].id = ids[i];
    set->params[i].type = CODEC_PARAM_UINT32;
    set->params[i].length = 4;
    set->params[i].value.u32 = values[i];
  }
  set->count = 4;
  return ERROR_SUCCESS;
}

error_code audio_codec_config_build_default(uint32_t id, bool is_encoder, uint8_t *blob, size_t *length) {
  const codec_spec_t *spec = find_spec(id, is_encoder);
  if (spec == nullptr) {
    QZ_ERROR(DEBUG_AUDIO, "No codec spec for %d-%s", static_cast<int>(id), codec_name(id));
    return ERROR_INVALID_ARGUMENT;
  }
  audio_codec_t codec{};
  error_code rc = is_encoder ? audio_encoder_create(&codec, id) : audio_decoder_create(&codec, id);
  if (rc != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "codec_create, %d", static_cast<int>(rc));
    return rc;
  }
  codec_config_t set{};
  uint32_t used = 0;
  for (uint32_t param_id : spec->params) {
    if (param_id == 0) continue;
    codec_param_t &param = set.params[used];
    const char *name = audio_codec_param_text_name(param_id);
    if (param_id == SMC) {
      param.id = SMC;
      param.type = CODEC_PARAM_BYTES;
      param.length = sizeof DEFAULT_STREAM_MUX_CONFIG;
      memcpy(param.value.bytes, DEFAULT_STREAM_MUX_CONFIG, sizeof DEFAULT_STREAM_MUX_CONFIG);
      QZ_DEBUG(DEBUG_AUDIO, "%s: added param %s = magic", codec_name(id), name);
      used++;
      continue;
    }
    char text[32];
    rc = is_encoder ? audio_encoder_get_parameter(&codec, name, text, sizeof text)
                    : audio_decoder_get_parameter(&codec, name, text, sizeof text);
    if (rc != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_AUDIO, "get_param %s for %s failed", name, codec_name(id));
      continue;
    }
    param.id = param_id;
    param.type = CODEC_PARAM_UINT32;
    param.length = 4;
    param.value.u32 = static_cast<uint32_t>(atol(text));
    QZ_DEBUG(DEBUG_AUDIO, "%s: added param %s = %s", codec_name(id), name, text);
    used++;
  }
  set.count = used;
  if (is_encoder)
    audio_encoder_destroy(&codec);
  else
    audio_decoder_destroy(&codec);
  return codec_config_blob(&set, blob, length);
}

error_code audio_codec_config_find_param(const uint8_t *blob, size_t blob_length, uint32_t param_id,
                                         void *destination) {
  codec_config_t set;
  error_code rc = codec_config_parse(&set, blob, blob_length);
  if (rc != ERROR_SUCCESS) return rc;
  const codec_param_t *param = codec_config_find_param(&set, param_id);
  if (param == nullptr) return ERROR_NOT_FOUND;
  switch (param->type) {
    case CODEC_PARAM_UINT32:
      memcpy(destination, &param->value.u32, 4);
      break;
    case CODEC_PARAM_BOOL: {
      const uint32_t v = param->value.boolean;
      memcpy(destination, &v, 4);
      break;
    }
    case CODEC_PARAM_IMAGE_SIZE:
      memcpy(destination, &param->value.image_size, sizeof param->value.image_size);
      break;
    default:
      memcpy(destination, param->value.bytes, param->length);
      break;
  }
  return ERROR_SUCCESS;
}
