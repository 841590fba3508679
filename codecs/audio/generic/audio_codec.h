#pragma once
// The audio codec plug-in interface: two tables (encoders, decoders) with one
// slot per codec id, filled by the plug-ins at start-up, and caller-owned
// instances dispatched through the slot of their id. Parameters travel as
// text by name in both directions, so callers never see a codec's state.

#include <cstddef>
#include <cstdint>

#include "base/audio/audio.h"
#include "base/qzc/debug/error.h"
#include "codecs/generic/codec_config.h"

// The ids are the codec numbers of audio streams in signalling.
enum audio_codec_id : uint32_t {
  AUDIO_CODEC_NONE = 0,
  AUDIO_CODEC_TRIVIAL = 1,
  AUDIO_CODEC_G711A = 2,
  AUDIO_CODEC_G711U = 3,
  AUDIO_CODEC_G722 = 4,
  AUDIO_CODEC_G7221 = 5,
  AUDIO_CODEC_G728 = 6,
  AUDIO_CODEC_AAC = 7,
  AUDIO_CODEC_SILK = 8,
  AUDIO_CODEC_ILBC = 9,
  AUDIO_CODEC_OPUS = 10,
  AUDIO_CODEC_G719 = 11,
  AUDIO_CODEC_AAC_ELD = 12,
  AUDIO_CODEC_MAX = 13,
};

// One caller-owned instance. Whether it is an encoder or a decoder follows
// from the functions it is used with.
struct audio_codec_t {
  uint32_t id;
  void *state;  // the plug-in's, from its create to its destroy
};

typedef error_code (*audio_codec_create_fn)(audio_codec_t *codec, uint32_t id);
typedef error_code (*audio_codec_set_parameter_fn)(audio_codec_t *codec, const char *name, const char *value);
typedef error_code (*audio_codec_get_parameter_fn)(audio_codec_t *codec, const char *name, char *buffer,
                                                   size_t size);
typedef error_code (*audio_codec_init_fn)(audio_codec_t *codec);
// `length`: the capacity of `output` on entry, the payload bytes written on
// return (0 is valid for a codec that gathers frames into one packet).
typedef error_code (*audio_codec_encode_fn)(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output,
                                            size_t *length);
// `payload` null with `length` 0: one concealed frame right after "conceal"
// was set, else the next frame of the payload last given. The frame's
// number_of_samples is its capacity on entry; on success the decoder sets
// sample_rate and number_of_samples to the decoded audio.
typedef error_code (*audio_codec_decode_fn)(audio_codec_t *codec, const uint8_t *payload, size_t *length,
                                            audio_frame_t *frame);
typedef error_code (*audio_codec_destroy_fn)(audio_codec_t *codec);

// One direction of one codec, in this member order. Both descriptors of a
// codec carry the same names.
struct audio_codec_ops_t {
  const char *nice_name;
  const char *name;  // unique over all ids; the key of lookups by name
  audio_codec_create_fn create;
  audio_codec_set_parameter_fn set_parameter;
  audio_codec_get_parameter_fn get_parameter;
  audio_codec_init_fn init;
  union {
    audio_codec_encode_fn encode;  // encoder table
    audio_codec_decode_fn decode;  // decoder table
  };
  audio_codec_destroy_fn destroy;
};

// Indexed by id; every member null until a plug-in registers. Written only
// by start-up registration, read-only afterwards.
extern audio_codec_ops_t audio_encoder_list[AUDIO_CODEC_MAX];
extern audio_codec_ops_t audio_decoder_list[AUDIO_CODEC_MAX];

// Copy the descriptor into slot `id`. Ids come only from the plug-ins that
// own them; there is no check.
void audio_encoder_register(uint32_t id, const audio_codec_ops_t *ops);
void audio_decoder_register(uint32_t id, const audio_codec_ops_t *ops);

// The first id 0..12 whose name (the decoder's, else the encoder's) equals
// `name` exactly; 0 when none does.
uint32_t audio_codec_id_by_name(const char *name);
// The decoder descriptor's names; null above 12 or for an empty slot.
const char *audio_codec_name_of_id(uint32_t id);
const char *audio_codec_nice_name_of_id(uint32_t id);
// "List of all codecs:" and one line per registered codec, at `level`
// under tag AUDIO.
void audio_codec_print_registered(int32_t level);

// Binds the instance to `id` (kept even on failure) and calls the slot's
// create; an empty slot gives 1 with "No such encoder id: %d".
error_code audio_encoder_create(audio_codec_t *codec, uint32_t id);
error_code audio_decoder_create(audio_codec_t *codec, uint32_t id);

// A binary codec configuration (big-endian id/length/value records), parsed,
// logged and applied by audio_codec_configure.
error_code audio_encoder_configure(audio_codec_t *codec, const uint8_t *blob, size_t length);
error_code audio_decoder_configure(audio_codec_t *codec, const uint8_t *blob, size_t length);
// The same for an already parsed set.
error_code audio_encoder_configure_2(audio_codec_t *codec, const codec_config_t *set);
error_code audio_decoder_configure_2(audio_codec_t *codec, const codec_config_t *set);

// The rest dispatch without checks: only create looks at the slot, so they
// need an instance whose create succeeded.
error_code audio_encoder_set_parameter(audio_codec_t *codec, const char *name, const char *value);
error_code audio_decoder_set_parameter(audio_codec_t *codec, const char *name, const char *value);
error_code audio_encoder_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size);
error_code audio_decoder_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size);
error_code audio_encoder_init(audio_codec_t *codec);
error_code audio_decoder_init(audio_codec_t *codec);
error_code audio_encoder_encode(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output, size_t *length);
error_code audio_decoder_decode(audio_codec_t *codec, const uint8_t *payload, size_t *length, audio_frame_t *frame);
error_code audio_encoder_destroy(audio_codec_t *codec);
error_code audio_decoder_destroy(audio_codec_t *codec);

// A create that answers 1 and logs "%s not available in this build", for a
// codec whose library this build lacks: its ids stay registered (lookups
// and listings find them) while no instance can be made.
error_code audio_codec_create_unavailable(audio_codec_t *codec, uint32_t id);
// Registers both directions of `id` with that create and no other operation.
void audio_codec_register_unavailable(uint32_t id, const char *name, const char *nice_name);
