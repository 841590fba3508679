// Registration of "aac" (id 7, ER AAC LD) and "aac_eld" (id 12, ER AAC
// ELD).

#include "base/qzc/os/initdata.h"
#include "codecs/audio/aac/aac_codec.h"

namespace {

// Both codecs get their operations from the same two fillers, which are not told the id, so only
// the id and names set the entries apart.
void register_codec(uint32_t id, const char *name, const char *nice_name) {
  // Zeroed first, so whatever aac_decoder_ops leaves unset is null, not stack garbage.
  audio_codec_ops_t decoder{};
  decoder.nice_name = nice_name;
  decoder.name = name;
  aac_decoder_ops(&decoder);
  audio_decoder_register(id, &decoder);
  audio_codec_ops_t encoder{};
  encoder.nice_name = nice_name;
  encoder.name = name;
  aac_encoder_ops(&encoder);
  audio_encoder_register(id, &encoder);
}

}  // namespace

QZ_INITDATA(registration_constructor_audio_codec_aac) { register_codec(AUDIO_CODEC_AAC, "aac", "AAC-LD"); }

QZ_INITDATA(registration_constructor_audio_codec_aac_eld) {
  register_codec(AUDIO_CODEC_AAC_ELD, "aac_eld", "AAC-ELD");
}
