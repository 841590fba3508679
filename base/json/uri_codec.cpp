/*
 * Percent-encodes and decodes text into buffers the caller owns. Encoding looks each byte up in a
 * class table built at compile time, then keeps it or writes three characters; the two public
 * encoders differ only in the highest class they keep. Decoding runs a three-state machine over a
 * byte range, and the NUL-terminated form hands its text to the bounded one. An output size of
 * zero returns ERROR_TRUNCATED with the buffer untouched; otherwise the output is terminated on
 * failure too.
 */
#include <cstring>
#include <initializer_list>

#include "base/json/hex_digit.h"
#include "base/json/uri.h"

namespace {

// Class of each byte: 0 unreserved, 1 sub-delimiter, 2 general delimiter,
// 3 everything else (and every byte from 128 up).
struct class_table {
  unsigned char of[256];
  constexpr class_table() : of() {
    for (int c = 0; c < 256; c++) {
      bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      of[c] = 3;
      if (alnum || c == '-' || c == '.' || c == '_' || c == '~') of[c] = 0;
    }
    for (char c : {'!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='}) of[(unsigned char)c] = 1;
    for (char c : {'#', '/', ':', '?', '@', '[', ']'}) of[(unsigned char)c] = 2;
  }
};
constexpr class_table kClass;

// Bytes of a class above max_kept_class become %XX. '%' is in class 3, so both public encoders
// escape it, and text that is already encoded gets encoded again.
error_code encode(char *out, const char *text, size_t out_size, int max_kept_class) {
  if (out_size == 0) return ERROR_TRUNCATED;
  static const char hex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const auto *p = (const unsigned char *)text; *p; p++) {
    size_t left = out_size - n;
    if (kClass.of[*p] <= max_kept_class) {
      if (left < 2) {
        out[n] = '\0';
        return ERROR_TRUNCATED;
      }
      out[n++] = (char)*p;
    } else {
      // An escape goes in whole or not at all: three characters and the NUL. With "a/" and size 3,
      // 2 bytes are left after 'a', so the output is "a".
      if (left < 4) {
        out[n] = '\0';
        return ERROR_TRUNCATED;
      }
      out[n++] = '%';
      out[n++] = hex[*p >> 4];
      out[n++] = hex[*p & 15];
    }
  }
  out[n] = '\0';
  return ERROR_SUCCESS;
}

}  // namespace

error_code uri_encode(char *out, const char *text, size_t out_size) { return encode(out, text, out_size, 0); }

error_code uri_encode_delimited(char *out, const char *text, size_t out_size) {
  return encode(out, text, out_size, 2);
}

error_code uri_decode(char *out, const char *text, size_t out_size) {
  return uri_decode_bounded(out, out_size, text, text + strlen(text));
}

error_code uri_decode_bounded(char *out, size_t out_size, const char *start, const char *end) {
  if (out_size == 0) return ERROR_TRUNCATED;
  enum { normal, after_percent, after_digit } state = normal;
  bool malformed = false;
  int first = 0;
  size_t n = 0;
  const char *p = start;
  // One byte is held back for the NUL. "ab%41" fits size 4 as "abA"; at size 3 the loop stops
  // before '%', and the input left over is reported ahead of any syntax error.
  for (; p < end && n < out_size - 1; p++) {
    char c = *p;
    int h = hex_digit_value(c);
    switch (state) {
      case normal:
        if (c == '%')
          state = after_percent;
        else
          out[n++] = c;
        break;
      case after_percent:
        if (h >= 0) {
          first = h;
          state = after_digit;
        } else {
          out[n++] = c;
          malformed = true;
        }
        break;
      case after_digit:
        if (h >= 0) {
          out[n++] = (char)(first * 16 + h);
          state = normal;
        } else {
          out[n++] = c;
          malformed = true;
        }
        break;
    }
  }
  out[n] = '\0';
  if (p < end) return ERROR_TRUNCATED;
  return malformed || state != normal ? ERROR_SYNTAX : ERROR_SUCCESS;
}
