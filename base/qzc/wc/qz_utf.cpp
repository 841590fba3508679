// Conversions between 32-bit strings, UTF-8 and UTF-16, and UTF-8 checks.
#include <cstring>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/wc/convert_utf.h"
#include "base/qzc/wc/qz_wcs.h"

// A 0 passes as valid, so code that treats it as the end of a text has to test for it separately,
// as qz_mbstovalidmbs does.
bool qz_wcharisvalid(qz_wchar c) {
  if (c > 0x10FFFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // The mask drops the lowest bit and everything above bit 15, so the last two values of a plane
  // both match: 0xFFFF and 0x1FFFE each reduce to 0xFFFE.
  return (c & 0xFFFE) != 0xFFFE;
}

long qz_wcstombs(char *out, const qz_wchar *s, size_t n) {
  const qz_UTF32 *src = s;
  const qz_UTF32 *end = s + qz_wcslen(s);
  auto *t = (qz_UTF8 *)out;
  // A null out also makes the end null and selects the counting mode: t then comes back holding a
  // byte count instead of an address, and n plays no part.
  qz_ConversionResult r = qz_ConvertUTF32toUTF8(&src, end, &t, out ? (qz_UTF8 *)out + n : nullptr,
                                                qz_lenientConversion);
  if (!out) return r == qz_conversionOK ? (long)(uintptr_t)t : -1;
  size_t written = (size_t)(t - (qz_UTF8 *)out);
  // Terminating comes before the error check, so a call that returns -1 still leaves a terminated
  // prefix if there is room. With written == n there is no terminator.
  if (written < n) out[written] = '\0';
  if (r != qz_conversionOK) return -1;
  return (long)written;
}

long qz_wcs16tombs(char *out, const uint16_t *s16, size_t n) {
  const qz_UTF16 *src = s16;
  auto *t = (qz_UTF8 *)out;
  qz_ConversionResult r =
      qz_ConvertUTF16toUTF8(&src, s16 + qz_wcs16len(s16), &t, t + n, qz_lenientConversion);
  size_t written = (size_t)(t - (qz_UTF8 *)out);
  if (written < n) out[written] = '\0';
  // Unlike qz_wcstombs, running out of room is not an error here. The result n tells the caller
  // that the text did not all fit.
  if (r == qz_targetExhausted) return (long)n;
  if (r != qz_conversionOK) return -1;
  return (long)written;
}

long qz_mbstowcs(qz_wchar *out, const char *text, size_t n) {
  auto *src = (const qz_UTF8 *)text;
  qz_UTF32 *t = out;
  qz_ConversionResult r = qz_ConvertUTF8toUTF32(&src, src + strlen(text), &t, out ? out + n : nullptr,
                                                qz_lenientConversion);
  if (r == qz_sourceIllegal || r == qz_sourceExhausted) {
    if (out && n) {
      size_t written = (size_t)(t - out);
      // On malformed input the converted part is terminated even when the buffer is full, at the
      // cost of its last character.
      out[written < n ? written : n - 1] = 0;
    }
    return -1;
  }
  if (!out) return (long)((uintptr_t)t / sizeof(qz_UTF32));
  size_t written = (size_t)(t - out);
  if (written < n) out[written] = 0;
  return r == qz_targetExhausted ? (long)n : (long)written;
}

long qz_mbstowcs16(uint16_t *out, const char *text, size_t n) {
  auto *src = (const qz_UTF8 *)text;
  qz_UTF16 *t = out;
  qz_ConversionResult r =
      qz_ConvertUTF8toUTF16(&src, src + strlen(text), &t, out + n, qz_lenientConversion);
  size_t written = (size_t)(t - out);
  if (written < n) out[written] = 0;
  if (r == qz_sourceIllegal || r == qz_sourceExhausted) return -1;
  return r == qz_targetExhausted ? (long)n : (long)written;
}

// Looks at no more than max bytes, so a text without a terminator is accepted if max is its true
// length.
static size_t bounded_length(const char *text, size_t max) {
  const void *nul = memchr(text, 0, max);
  return nul ? (size_t)((const char *)nul - text) : max;
}

bool qz_mbsisvalid(const char *text, size_t max) {
  bytebuf bb;
  bytebuf_init(&bb, (void *)text, bounded_length(text, max), BYTEBUF_BIG_ENDIAN);
  while (bytebuf_size_remaining(&bb)) {
    qz_wchar c;
    // Decoding alone is not enough: a sequence may decode to a surrogate or a noncharacter, which
    // qz_wcharisvalid then refuses.
    if (bytebuf_read_utf8_char_checked(&bb, &c) != ERROR_SUCCESS || !qz_wcharisvalid(c)) return false;
  }
  return true;
}

long qz_mbscodepoints(const char *text) {
  bytebuf bb;
  bytebuf_init(&bb, (void *)text, strlen(text), BYTEBUF_BIG_ENDIAN);
  long n = 0;
  for (; bytebuf_size_remaining(&bb); n++) {
    qz_wchar c;
    if (bytebuf_read_utf8_char_checked(&bb, &c) != ERROR_SUCCESS || !qz_wcharisvalid(c)) return -1;
  }
  return n;
}

// Copies text to out one character at a time, putting U+FFFD in place of what is invalid, or
// stopping there if strict. ERROR_SYNTAX without strict means the output is complete but differs
// from the input.
error_code qz_mbstovalidmbs(char *out, size_t out_length, const char *text, size_t max, bool strict) {
  if (out_length == 0) return ERROR_TRUNCATED;
  bytebuf in, o;
  bytebuf_init(&in, (void *)text, bounded_length(text, max), BYTEBUF_BIG_ENDIAN);
  bytebuf_init(&o, out, out_length, BYTEBUF_BIG_ENDIAN);
  bool replaced = false;
  while (bytebuf_size_remaining(&in)) {
    qz_wchar c = 0;
    error_code e = bytebuf_read_utf8_char_checked(&in, &c);
    // This is tested before strict, so a cut final sequence gives U+FFFD and ERROR_END_OF_FILE in
    // both modes.
    if (e == ERROR_TRUNCATED) {
      // Cut off at the end of the text.
      bytebuf_write_utf8_char(&o, 0xFFFD);
      bytebuf_write_1(&o, 0);
      return ERROR_END_OF_FILE;
    }
    bool bad = e != ERROR_SUCCESS || (c >= 0xD800 && c <= 0xDBFF) || !qz_wcharisvalid(c);
    if (bad && strict) {
      // The prefix written so far is terminated too, so it is never read unbounded.
      bytebuf_write_1(&o, 0);
      return ERROR_SYNTAX;
    }
    if (e == ERROR_SUCCESS && c >= 0xD800 && c <= 0xDBFF) {
      uint8_t *back = in.cur;
      qz_wchar low = 0;
      if (bytebuf_read_utf8_char_checked(&in, &low) == ERROR_SUCCESS && low >= 0xDC00 && low <= 0xDFFF) {
        // Joins two surrogates that were each encoded as three bytes: 0xD83D and 0xDE00 give
        // 0xF400 + 0x200 + 0x10000 = 0x1F600. The result still counts as a replacement, since bad
        // was set by the first half.
        c = ((c & 0x3FF) << 10) + (low & 0x3FF) + 0x10000;
        if (!qz_wcharisvalid(c)) c = 0xFFFD;
      } else {
        // Only the lone surrogate is replaced; what follows it is read again.
        in.cur = back;
        // The failed look-ahead may have left the underflow mark set, so it is cleared together
        // with moving the cursor back.
        in.underflow = 0;
        c = 0xFFFD;
      }
    } else if (bad) {
      c = 0xFFFD;
    }
    replaced |= bad;
    if (c == 0) break;
    e = bytebuf_write_utf8_char(&o, c);
    if (e != ERROR_SUCCESS) {
      bytebuf_write_1(&o, 0);
      return e;
    }
  }
  bytebuf_write_1(&o, 0);
  return replaced ? ERROR_SYNTAX : ERROR_SUCCESS;
}
