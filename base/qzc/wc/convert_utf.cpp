/*
 * Converts text between UTF-8, UTF-16 and UTF-32, and measures or cuts UTF-8 made from
 * zero-terminated UTF-32. The converters work one character at a time and hand back both cursors,
 * so that after a full target or a cut-off source the caller can go on from the first unconverted
 * character. Strict conversion stops at surrogates that stand for no character, while otherwise
 * each converter has its own way of replacing them or letting them through.
 */
#include "base/qzc/wc/convert_utf.h"

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/block_scan.h"

namespace {

constexpr qz_UTF32 kReplacement = 0xFFFD;
constexpr qz_UTF32 kMax = 0x10FFFF;

bool is_surrogate(qz_UTF32 c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_high(qz_UTF32 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(qz_UTF32 c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Continuation bytes announced by a lead byte (stray continuation bytes: 0,
// rejected later by the legality test).
int trailing(qz_UTF8 b) {
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  return 5;
}

// Shortest forms only, nothing above U+10FFFF. Surrogate code points pass:
// the converters decide on them by their flags.
bool legal(const qz_UTF8 *s, int length) {
  qz_UTF8 lead = s[0];
  // Leads for five and six bytes get a length from trailing() but are never legal. Stopping here
  // also keeps decode() within its mask table.
  if (length > 4) return false;
  for (int i = 1; i < length; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return false;
  if (length >= 2) {
    qz_UTF8 a = s[1];
    // After these leads, a smaller second byte would spell a character that fits in a shorter
    // form: E0 9F BF would be U+07FF, which takes two bytes.
    if (lead == 0xE0 && a < 0xA0) return false;
    if (lead == 0xF0 && a < 0x90) return false;
    // F4 90 would begin U+110000, just past the last code point.
    if (lead == 0xF4 && a > 0x8F) return false;
  }
  // Covers stray continuation bytes as well as C0 and C1, which could only begin overlong forms of
  // ASCII.
  if (lead >= 0x80 && lead < 0xC2) return false;
  return lead <= 0xF4;
}

qz_UTF32 decode(const qz_UTF8 *s, int length) {
  static const qz_UTF8 mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The lead's length bits are masked off, then each further byte adds six bits: E2 82 AC grows
  // from 0x2 to 0x82 to 0x20AC. The length must be 1 to 4.
  qz_UTF32 c = s[0] & mask[length];
  for (int i = 1; i < length; i++) c = (c << 6) | (s[i] & 0x3F);
  return c;
}

int encoded_length(qz_UTF32 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void encode(qz_UTF8 *out, qz_UTF32 c, int length) {
  static const qz_UTF8 lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  if (length == 1) {
    out[0] = (qz_UTF8)c;
    return;
  }
  // Filling from the end leaves just the lead's bits in c: U+20AC stores AC, then 82, and the
  // remaining 2 makes E2.
  for (int i = length - 1; i > 0; i--, c >>= 6) out[i] = (qz_UTF8)(0x80 | (c & 0x3F));
  out[0] = (qz_UTF8)(lead[length] | c);
}

// Target cursor arithmetic that also works for the counting form.
template <typename T>
T *advance(T *p, long n) {
  // In the counting form p starts out null and serves as a plain counter. Integer arithmetic
  // avoids stepping a pointer that points to no array.
  return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(p) + n * sizeof(T));
}

// Reads one UTF-16 character (pairing surrogates). Returns conversionOK or
// the failure, leaving *s at the character's start on failure.
qz_ConversionResult read16(const qz_UTF16 **s, const qz_UTF16 *end, qz_ConversionFlags flags,
                           qz_UTF32 *out) {
  const qz_UTF16 *p = *s;
  qz_UTF32 c = *p++;
  if (is_high(c)) {
    // A high surrogate at the very end may be half of a pair still to come, so it is reported as
    // exhausted under either flag.
    if (p >= end) return qz_sourceExhausted;
    if (is_low(*p)) {
      // Each half carries ten bits: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = U+1F600. Without
      // strict conversion, an unpaired half passes on as its own value.
      c = ((c - 0xD800) << 10) + (*p - 0xDC00) + 0x10000;
      p++;
    } else if (flags == qz_strictConversion) {
      return qz_sourceIllegal;
    }
  } else if (flags == qz_strictConversion && is_low(c)) {
    return qz_sourceIllegal;
  }
  *s = p;
  *out = c;
  return qz_conversionOK;
}

// Reads one UTF-8 character: legality, then surrogate handling by flags.
qz_ConversionResult read8(const qz_UTF8 **s, const qz_UTF8 *end, qz_ConversionFlags flags,
                          qz_UTF32 *out, int *length) {
  const qz_UTF8 *p = *s;
  int n = trailing(*p) + 1;
  // Must precede legal(), which reads all n bytes. A cut-off sequence is thus reported as
  // exhausted even if the bytes present are already wrong.
  if (n > end - p) return qz_sourceExhausted;
  if (!legal(p, n)) return qz_sourceIllegal;
  qz_UTF32 c = decode(p, n);
  if (c > kMax) QZ_ASSERT(0, "sourceIllegal late");
  if (is_surrogate(c)) {
    if (flags == qz_strictConversion) return qz_sourceIllegal;
    // Only encoded surrogates such as ED A0 80 are replaced. Malformed bytes stop the conversion
    // under either flag.
    c = kReplacement;
  }
  *length = n;
  *out = c;
  return qz_conversionOK;
}

}  // namespace

qz_ConversionResult qz_ConvertUTF32toUTF16(const qz_UTF32 **source, const qz_UTF32 *source_end,
                                           qz_UTF16 **target, qz_UTF16 *target_end,
                                           qz_ConversionFlags flags) {
  qz_ConversionResult r = qz_conversionOK;
  const qz_UTF32 *s = *source;
  qz_UTF16 *t = *target;
  while (s < source_end) {
    // Space is checked before the character is looked at, so a full target is reported even if the
    // next character is illegal.
    if (t >= target_end) {
      r = qz_targetExhausted;
      break;
    }
    qz_UTF32 c = *s;
    if (c <= 0xFFFF) {
      if (is_surrogate(c)) {
        if (flags == qz_strictConversion) {
          r = qz_sourceIllegal;
          break;
        }
        c = kReplacement;
      }
      *t++ = (qz_UTF16)c;
    } else if (c > kMax) {
      if (flags == qz_strictConversion) {
        r = qz_sourceIllegal;
        break;
      }
      *t++ = (qz_UTF16)kReplacement;
    } else {
      // A pair is written whole or not at all, leaving the source at this character for the next
      // call.
      if (t + 1 >= target_end) {
        r = qz_targetExhausted;
        break;
      }
      // What remains fits in 20 bits, ten for each half: U+1F600 becomes 0xF600, then D83D and
      // DE00.
      c -= 0x10000;
      *t++ = (qz_UTF16)((c >> 10) + 0xD800);
      *t++ = (qz_UTF16)((c & 0x3FF) + 0xDC00);
    }
    s++;
  }
  *source = s;
  *target = t;
  return r;
}

qz_ConversionResult qz_ConvertUTF16toUTF32(const qz_UTF16 **source, const qz_UTF16 *source_end,
                                           qz_UTF32 **target, qz_UTF32 *target_end,
                                           qz_ConversionFlags flags) {
  qz_ConversionResult r = qz_conversionOK;
  const qz_UTF16 *s = *source;
  qz_UTF32 *t = *target;
  while (s < source_end) {
    // read16() has already moved s past the character when the target turns out to be full, so the
    // start is kept to go back to.
    const qz_UTF16 *at = s;
    qz_UTF32 c;
    r = read16(&s, source_end, flags, &c);
    if (r != qz_conversionOK) break;
    if (t >= target_end) {
      s = at;
      r = qz_targetExhausted;
      break;
    }
    *t++ = c;
  }
  *source = s;
  *target = t;
  return r;
}

qz_ConversionResult qz_ConvertUTF16toUTF8(const qz_UTF16 **source, const qz_UTF16 *source_end,
                                          qz_UTF8 **target, qz_UTF8 *target_end,
                                          qz_ConversionFlags flags) {
  qz_ConversionResult r = qz_conversionOK;
  const qz_UTF16 *s = *source;
  qz_UTF8 *t = *target;
  while (s < source_end) {
    const qz_UTF16 *at = s;
    qz_UTF32 c;
    r = read16(&s, source_end, flags, &c);
    if (r != qz_conversionOK) break;
    int n = encoded_length(c);
    if (n > target_end - t) {
      s = at;
      r = qz_targetExhausted;
      break;
    }
    encode(t, c, n);
    t += n;
  }
  *source = s;
  *target = t;
  return r;
}

qz_ConversionResult qz_ConvertUTF8toUTF16(const qz_UTF8 **source, const qz_UTF8 *source_end,
                                          qz_UTF16 **target, qz_UTF16 *target_end,
                                          qz_ConversionFlags flags) {
  qz_ConversionResult r = qz_conversionOK;
  const qz_UTF8 *s = *source;
  qz_UTF16 *t = *target;
  while (s < source_end) {
    qz_UTF32 c;
    int n;
    r = read8(&s, source_end, flags, &c, &n);
    if (r != qz_conversionOK) break;
    // Since read8() leaves s in place and it moves only after the write, a full target needs no
    // step back here.
    int units = c > 0xFFFF ? 2 : 1;
    if (units > target_end - t) {
      r = qz_targetExhausted;
      break;
    }
    if (units == 1) {
      *t++ = (qz_UTF16)c;
    } else {
      c -= 0x10000;
      *t++ = (qz_UTF16)((c >> 10) + 0xD800);
      *t++ = (qz_UTF16)((c & 0x3FF) + 0xDC00);
    }
    s += n;
  }
  *source = s;
  *target = t;
  return r;
}

qz_ConversionResult qz_ConvertUTF32toUTF8(const qz_UTF32 **source, const qz_UTF32 *source_end,
                                          qz_UTF8 **target, qz_UTF8 *target_end,
                                          qz_ConversionFlags flags) {
  qz_ConversionResult r = qz_conversionOK;
  const qz_UTF32 *s = *source;
  qz_UTF8 *t = *target;
  // A null target asks for the size only: target_end is ignored, and *target comes back as the
  // byte count in pointer form.
  bool counting = t == nullptr;
  while (s < source_end) {
    qz_UTF32 c = *s;
    if (flags == qz_strictConversion && is_surrogate(c)) {
      r = qz_sourceIllegal;
      break;
    }
    if (c > kMax) {
      c = kReplacement;
      // Does not stop the loop: the replacement is written, conversion goes on, and the result
      // still reports the bad character unless the target fills up first. This holds under either
      // flag.
      r = qz_sourceIllegal;
    }
    int n = encoded_length(c);
    if (counting) {
      t = advance(t, n);
    } else {
      if (n > target_end - t) {
        r = qz_targetExhausted;
        break;
      }
      encode(t, c, n);
      t += n;
    }
    s++;
  }
  *source = s;
  *target = t;
  return r;
}

size_t qz_UTF32toUTF8Size(const qz_UTF32 *s, size_t *count, bool *beyond) {
  // With a size of 0 nothing is written, so the null buffer is never touched.
  return qz_UTF32toUTF8Measured(s, nullptr, 0, count, beyond);
}

size_t qz_UTF32toUTF8Measured(const qz_UTF32 *s, qz_UTF8 *out, size_t n, size_t *count, bool *beyond) {
  // The byte count keeps growing past n, so the return value is the full size needed while at most
  // n bytes are written. No terminator is added.
  size_t bytes = 0, i = 0;
  bool over = false;
#if defined(__SSE2__)
  // A leading run of ASCII, eight characters at a step while they fit.
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi32(0x80);
  // Eight characters are loaded before any is tested for the terminator, so a load may reach
  // beyond the string's end; it happens only if qz_block_in_page accepts all 32 bytes.
  while (bytes + 8 <= n && qz_block_in_page(s + i, 32)) {
    __m128i a = qz_block_load(s + i), b = qz_block_load(s + i + 4);
    // The comparisons are signed, so the test above zero rejects both the terminator and values
    // with the top bit set.
    __m128i ascii = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(a, zero), _mm_cmplt_epi32(a, top)),
                                  _mm_and_si128(_mm_cmpgt_epi32(b, zero), _mm_cmplt_epi32(b, top)));
    // One unsuitable character sends the whole block to the loop below, which goes on from the
    // same i and bytes.
    if (_mm_movemask_epi8(ascii) != 0xFFFF) break;
    _mm_storel_epi64((__m128i *)(out + bytes), _mm_packus_epi16(_mm_packs_epi32(a, b), zero));
    bytes += 8;
    i += 8;
  }
#endif
  for (; s[i]; i++) {
    qz_UTF32 c = s[i];
    if (c < 0x80) {
      if (bytes < n) out[bytes] = (qz_UTF8)c;
      bytes++;
      continue;
    }
    if (c > kMax) {
      c = kReplacement;
      over = true;
    }
    int length = encoded_length(c);
    if (bytes + (size_t)length <= n) {
      encode(out + bytes, c, length);
    } else if (bytes < n) {
      // A character that crosses the end is cut: with n = 5 and bytes = 4, U+20AC stores only E2.
      // The count then becomes 7, which stops all later writes.
      qz_UTF8 whole[4];
      encode(whole, c, length);
      for (size_t k = 0; bytes + k < n; k++) out[bytes + k] = whole[k];
    }
    bytes += (size_t)length;
  }
  *count = i;
  *beyond = over;
  return bytes;
}

size_t qz_UTF32toUTF8Prefix(const qz_UTF32 *s, qz_UTF8 *out, size_t n) {
  size_t w = 0;
  // Stops as soon as the buffer is full, without walking the rest of the string, and so returns
  // the bytes written and not the size needed.
  for (; w < n && *s; s++) {
    qz_UTF32 c = *s;
    if (c < 0x80) {
      out[w++] = (qz_UTF8)c;
      continue;
    }
    if (c > kMax) c = kReplacement;
    int length = encoded_length(c);
    // The loop condition keeps w below n, so the subtraction cannot wrap.
    if ((size_t)length <= n - w) {
      encode(out + w, c, length);
      w += (size_t)length;
      continue;
    }
    qz_UTF8 whole[4];
    encode(whole, c, length);
    for (size_t k = 0; w < n; k++) out[w++] = whole[k];
  }
  return w;
}

qz_ConversionResult qz_ConvertUTF8toUTF32(const qz_UTF8 **source, const qz_UTF8 *source_end,
                                          qz_UTF32 **target, qz_UTF32 *target_end,
                                          qz_ConversionFlags flags) {
  qz_ConversionResult r = qz_conversionOK;
  const qz_UTF8 *s = *source;
  qz_UTF32 *t = *target;
  bool counting = t == nullptr;
  while (s < source_end) {
    qz_UTF32 c;
    int n;
    r = read8(&s, source_end, flags, &c, &n);
    if (r != qz_conversionOK) break;
    if (counting) {
      // Counts in whole elements: three characters leave *target at 3 * sizeof(qz_UTF32).
      t = advance(t, 1);
    } else {
      if (t >= target_end) {
        r = qz_targetExhausted;
        break;
      }
      *t++ = c;
    }
    s += n;
  }
  *source = s;
  *target = t;
  return r;
}

bool qz_isLegalUTF8Sequence(const qz_UTF8 *source, const qz_UTF8 *source_end) {
  // Reads the first byte before comparing with the end, so the range must not be empty. Only the
  // first sequence is judged, not what follows it.
  int n = trailing(*source) + 1;
  return n <= source_end - source && legal(source, n);
}
