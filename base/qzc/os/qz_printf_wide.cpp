// Wide output: formatted as UTF-8, then converted.
#include <cstdint>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"

// Returns the count stored after any cut, without the terminator, unlike qz_sprintf, which returns
// the full length. Failures give 0.
int qz_vswprintf(qz_wchar *buffer, size_t count, const char *format, va_list args) {
  if (count == 0) return 0;
  buffer[0] = 0;
  if (count > SIZE_MAX / 4) return 0;
  // UTF-8 takes at most four bytes per character, so count - 1 characters and the terminator fit.
  auto *text = static_cast<char *>(small_alloc(4 * count));
  if (!text) return 0;
  va_list ap;
  va_copy(ap, args);
  qz_vsprintf(text, 4 * count, format, ap);
  va_end(ap);
  long n = qz_mbstowcs(buffer, text, count - 1);
  small_free(text);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

int qz_swprintf(qz_wchar *buffer, size_t count, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = qz_vswprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}
