// Linked into the call-audio test builds of the core: an option of those
// builds only that puts a codec whose create always fails in the place of
// the one with the given number, so a test can show what a call does with a
// codec that cannot be made.
#include <cstdlib>

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"
#include "codecs/audio/generic/audio_codec.h"

namespace {

error_code failing_create(audio_codec_t *, uint32_t) { return ERROR_UNKNOWN; }

error_code register_failing_codec(const char *, const char *value, void *) {
  char *end = nullptr;
  const unsigned long id = value ? strtoul(value, &end, 10) : 0;
  if (!value || *end != '\0' || id == 0 || id >= AUDIO_CODEC_MAX) return ERROR_INVALID_ARGUMENT;
  audio_codec_ops_t ops{};
  ops.nice_name = "Failing codec";
  ops.name = "failing";
  ops.create = failing_create;
  audio_encoder_register(static_cast<uint32_t>(id), &ops);
  audio_decoder_register(static_cast<uint32_t>(id), &ops);
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(callaudio_codec_seam) {
  cmdline_option_register("audio_failing_codec", register_failing_codec, CMDLINE_REQUIRED_ARGUMENT, nullptr,
                          "Number of an audio codec whose create fails from now on", nullptr);
}
