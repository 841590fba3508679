#pragma once
// Signalled codec configurations turned into named text parameters of an
// audio codec instance: validation against each codec's list of expected
// parameters, applying, building configurations and picking out values.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/generic/codec_config.h"

// The parameters a configuration of each codec must hold, each once, and the
// only ones it may hold, in the order default configurations are built.
extern const codec_spec_t audio_encoder_specs[11];
extern const codec_spec_t audio_decoder_specs[11];

// The plug-in parameter name of a configuration parameter id, or null.
const char *audio_codec_param_text_name(uint32_t param_id);

// Validates, then applies the set's entries in slot order through the
// direction's set_parameter; a failure stops the walk and the parameters
// before it stay applied.
error_code audio_codec_configure(audio_codec_t *codec, uint32_t id, bool is_encoder, const codec_config_t *set);
error_code audio_codec_config_validate(uint32_t id, bool is_encoder, const codec_config_t *set);
// 256, 512, 514 and 513 in that order: what G.711 and G.722 expect.
error_code audio_codec_config_build(uint32_t payload_type, uint32_t sample_rate, uint32_t bitrate,
                                    uint32_t frame_size, codec_config_t *set);
// The configuration a fresh instance of the codec reports, as a blob;
// `length` is the capacity on entry and the size on return.
error_code audio_codec_config_build_default(uint32_t id, bool is_encoder, uint8_t *blob, size_t *length);
// Copies the value of the first entry with `param_id` (4 bytes for numbers
// in host order, up to 16 for byte strings); 7 when there is none.
error_code audio_codec_config_find_param(const uint8_t *blob, size_t blob_length, uint32_t param_id,
                                         void *destination);
