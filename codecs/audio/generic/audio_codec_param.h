#pragma once
// The text form of plug-in parameters: strict decimal numbers in, printed
// values out with 4 ("Out of memory") when the caller's buffer is short.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// True when `text` is a whole decimal integer (optional sign, no other
// characters) within the 64-bit range.
bool audio_codec_param_number(const char *text, int64_t *value);

// snprintf into the caller's buffer; 4 when the text was cut to fit.
error_code audio_codec_param_print(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
