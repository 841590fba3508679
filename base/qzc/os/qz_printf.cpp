// Interim formatter on vsnprintf; replaced by the own formatter.
#include "base/qzc/os/qz_printf.h"

#include <cstdio>

int qz_vsprintf(char *buffer, size_t size, const char *format, va_list args) {
  return std::vsnprintf(buffer, size, format, args);
}

int qz_sprintf(char *buffer, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = qz_vsprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}

error_code qz_printf_add_conversion_specifier(const char *, qz_printf_conversion_callback) {
  return ERROR_NOT_IMPLEMENTED;
}
