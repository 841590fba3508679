// Parameter text shared by the plug-ins.

#include "codecs/audio/generic/audio_codec_param.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

bool audio_codec_param_number(const char *text, int64_t *value) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

error_code audio_codec_param_payload_type(const char *text, int32_t static_type, int32_t *payload_type) {
  int64_t v = 0;
  if (!audio_codec_param_number(text, &v) || !((v >= 96 && v <= 127) || (static_type >= 0 && v == static_type)))
    return ERROR_INVALID_ARGUMENT;
  *payload_type = static_cast<int32_t>(v);
  return ERROR_SUCCESS;
}

error_code audio_codec_param_print(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n < 0 || static_cast<size_t>(n) >= size ? ERROR_OUT_OF_MEMORY : ERROR_SUCCESS;
}
