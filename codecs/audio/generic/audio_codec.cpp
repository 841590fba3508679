// The two registries and the dispatch of instance calls through them.

#include "codecs/audio/generic/audio_codec.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/audio/generic/audio_codec_configure.h"

// Constant-initialised: registration may run before this file's own
// static initialisers.
audio_codec_ops_t audio_encoder_list[AUDIO_CODEC_MAX];
audio_codec_ops_t audio_decoder_list[AUDIO_CODEC_MAX];

void audio_encoder_register(uint32_t id, const audio_codec_ops_t *ops) { audio_encoder_list[id] = *ops; }

void audio_decoder_register(uint32_t id, const audio_codec_ops_t *ops) { audio_decoder_list[id] = *ops; }

namespace {

// The descriptor that names a codec: the decoder's, else the encoder's.
const audio_codec_ops_t *naming_slot(uint32_t id) {
  return audio_decoder_list[id].name != nullptr ? &audio_decoder_list[id] : &audio_encoder_list[id];
}

error_code configure_blob(audio_codec_t *codec, bool is_encoder, const uint8_t *blob, size_t length) {
  codec_config_t set;
  error_code rc = codec_config_parse(&set, blob, length);
  if (rc != ERROR_SUCCESS) return rc;
  codec_config_print_terse(&set);
  return audio_codec_configure(codec, codec->id, is_encoder, &set);
}

}  // namespace

uint32_t audio_codec_id_by_name(const char *name) {
  if (name == nullptr) return AUDIO_CODEC_NONE;
  for (uint32_t id = 0; id < AUDIO_CODEC_MAX; id++) {
    const char *own = naming_slot(id)->name;
    if (own != nullptr && strcmp(own, name) == 0) return id;
  }
  return AUDIO_CODEC_NONE;
}

const char *audio_codec_name_of_id(uint32_t id) {
  return id < AUDIO_CODEC_MAX ? audio_decoder_list[id].name : nullptr;
}

const char *audio_codec_nice_name_of_id(uint32_t id) {
  return id < AUDIO_CODEC_MAX ? audio_decoder_list[id].nice_name : nullptr;
}

void audio_codec_print_registered(int32_t level) {
  if (level > DEBUG_LEVEL_TRACE || level > debug_max_runtime_level.load(std::memory_order_relaxed)) return;
  QZ_LOG(DEBUG_AUDIO, level, "List of all codecs:");
  for (uint32_t id = 0; id < AUDIO_CODEC_MAX; id++) {
    const audio_codec_ops_t *named = naming_slot(id);
    if (named->name == nullptr) continue;
    QZ_LOG(DEBUG_AUDIO, level, "  %8s (%25s) %3s %3s", named->name,
           named->nice_name != nullptr ? named->nice_name : "", audio_encoder_list[id].create != nullptr ? "ENC" : "",
           audio_decoder_list[id].create != nullptr ? "DEC" : "");
  }
}

error_code audio_encoder_create(audio_codec_t *codec, uint32_t id) {
  codec->id = id;
  if (id >= AUDIO_CODEC_MAX || audio_encoder_list[id].create == nullptr) {
    QZ_ERROR(DEBUG_AUDIO, "No such encoder id: %d", static_cast<int>(id));
    return ERROR_UNKNOWN;
  }
  return audio_encoder_list[id].create(codec, id);
}

error_code audio_decoder_create(audio_codec_t *codec, uint32_t id) {
  codec->id = id;
  if (id >= AUDIO_CODEC_MAX || audio_decoder_list[id].create == nullptr) {
    QZ_ERROR(DEBUG_AUDIO, "No such decoder id: %d", static_cast<int>(id));
    return ERROR_UNKNOWN;
  }
  return audio_decoder_list[id].create(codec, id);
}

error_code audio_encoder_configure(audio_codec_t *codec, const uint8_t *blob, size_t length) {
  return configure_blob(codec, true, blob, length);
}

error_code audio_decoder_configure(audio_codec_t *codec, const uint8_t *blob, size_t length) {
  return configure_blob(codec, false, blob, length);
}

error_code audio_encoder_configure_2(audio_codec_t *codec, const codec_config_t *set) {
  return audio_codec_configure(codec, codec->id, true, set);
}

error_code audio_decoder_configure_2(audio_codec_t *codec, const codec_config_t *set) {
  return audio_codec_configure(codec, codec->id, false, set);
}

error_code audio_encoder_set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  return audio_encoder_list[codec->id].set_parameter(codec, name, value);
}

error_code audio_decoder_set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  return audio_decoder_list[codec->id].set_parameter(codec, name, value);
}

error_code audio_encoder_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  return audio_encoder_list[codec->id].get_parameter(codec, name, buffer, size);
}

error_code audio_decoder_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  return audio_decoder_list[codec->id].get_parameter(codec, name, buffer, size);
}

error_code audio_encoder_init(audio_codec_t *codec) { return audio_encoder_list[codec->id].init(codec); }

error_code audio_decoder_init(audio_codec_t *codec) { return audio_decoder_list[codec->id].init(codec); }

error_code audio_encoder_encode(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output, size_t *length) {
  return audio_encoder_list[codec->id].encode(codec, frame, output, length);
}

error_code audio_decoder_decode(audio_codec_t *codec, const uint8_t *payload, size_t *length, audio_frame_t *frame) {
  return audio_decoder_list[codec->id].decode(codec, payload, length, frame);
}

error_code audio_encoder_destroy(audio_codec_t *codec) { return audio_encoder_list[codec->id].destroy(codec); }

error_code audio_decoder_destroy(audio_codec_t *codec) { return audio_decoder_list[codec->id].destroy(codec); }

error_code audio_codec_create_unavailable(audio_codec_t *codec, uint32_t id) {
  codec->state = nullptr;
  QZ_WARN(DEBUG_AUDIO, "%s not available in this build", naming_slot(id)->name);
  return ERROR_UNKNOWN;
}

void audio_codec_register_unavailable(uint32_t id, const char *name, const char *nice_name) {
  audio_codec_ops_t ops{};
  ops.nice_name = nice_name;
  ops.name = name;
  ops.create = audio_codec_create_unavailable;
  audio_decoder_register(id, &ops);
  audio_encoder_register(id, &ops);
}
