#pragma once
// The runtime's own printf: positional arguments and named %p{name}
// conversions into caller buffers, with snprintf's truncation rules.

#include <cstdarg>
#include <cstddef>

#include "base/qzc/debug/error.h"

int qz_sprintf(char *buffer, size_t size, const char *format, ...);
int qz_vsprintf(char *buffer, size_t size, const char *format, va_list args);

// A named conversion's callback: the pointer argument as passed, a scratch
// buffer and its size (always 1024).
typedef void (*qz_printf_conversion_callback)(const void *argument, char *buffer, size_t size);
error_code qz_printf_add_conversion_specifier(const char *name, qz_printf_conversion_callback callback);
