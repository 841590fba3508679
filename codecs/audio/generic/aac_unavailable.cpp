// The AAC codecs keep their ids and names while this build has no AAC
// coder: lookups and listings find them, and creating an instance says it
// is not available.

#include "base/qzc/os/initdata.h"
#include "codecs/audio/generic/audio_codec.h"

QZ_INITDATA(registration_constructor_audio_codec_aac) {
  audio_codec_register_unavailable(AUDIO_CODEC_AAC, "aac", "AAC-LD");
}

QZ_INITDATA(registration_constructor_audio_codec_aac_eld) {
  audio_codec_register_unavailable(AUDIO_CODEC_AAC_ELD, "aac_eld", "AAC-ELD");
}
