// iLBC keeps its id and names while this build has no iLBC coder: lookups
// and listings find it, and creating an instance says it is not available.

#include "base/qzc/os/initdata.h"
#include "codecs/audio/generic/audio_codec.h"

QZ_INITDATA(registration_constructor_audio_codec_ilbc) {
  audio_codec_register_unavailable(AUDIO_CODEC_ILBC, "ilbc", "iLBC");
}
