#pragma once
// The operations of the AAC-LD and AAC-ELD plug-ins; both codecs share
// them, the encoder taking its object type from the instance's id.

#include "codecs/audio/generic/audio_codec.h"

void aac_decoder_ops(audio_codec_ops_t *ops);
void aac_encoder_ops(audio_codec_ops_t *ops);

// An encoder's frame length, 480 or 512 samples, from its next init. Not a
// parameter: calls use 480; peers' decoders that take only 512-sample
// frames are tested and measured with this.
error_code aac_encoder_set_frame_length(audio_codec_t *codec, uint32_t samples);

// Names of our encoder's errors, in the numbering the plug-ins log.
const char *aac_encoder_error_name(uint32_t error);
