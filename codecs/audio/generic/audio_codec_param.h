#pragma once
// The text form of plug-in parameters: strict decimal numbers in, printed
// values out with 4 ("Out of memory") when the caller's buffer is short.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// True when `text` is a whole decimal integer (optional sign, no other
// characters) within the 64-bit range.
bool audio_codec_param_number(const char *text, int64_t *value);

// Sets *payload_type from an "rtp_payload_type" value: a dynamic type
// (96..127) or the codec's static one (-1 when it has none); 1 otherwise.
error_code audio_codec_param_payload_type(const char *text, int32_t static_type, int32_t *payload_type);

// snprintf into the caller's buffer; 4 when the text was cut to fit.
error_code audio_codec_param_print(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
