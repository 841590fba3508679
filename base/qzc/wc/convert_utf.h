#pragma once
// Conversions between UTF-32, UTF-16 and UTF-8 with source and target
// cursors, in the shape of the Unicode Consortium's reference routines.
// The UTF-8 <-> UTF-32 pair also counts: with *target == NULL nothing is
// written and *target advances as an integer (divide by the unit size).

#include <cstddef>
#include <cstdint>

typedef uint32_t qz_UTF32;
typedef uint16_t qz_UTF16;
typedef uint8_t qz_UTF8;

enum qz_ConversionResult : int {
  qz_conversionOK = 0,
  qz_sourceExhausted = 1,
  qz_targetExhausted = 2,
  qz_sourceIllegal = 3,
};

enum qz_ConversionFlags : int { qz_strictConversion = 0, qz_lenientConversion = 1 };

qz_ConversionResult qz_ConvertUTF32toUTF16(const qz_UTF32 **source, const qz_UTF32 *source_end,
                                           qz_UTF16 **target, qz_UTF16 *target_end,
                                           qz_ConversionFlags flags);
qz_ConversionResult qz_ConvertUTF16toUTF32(const qz_UTF16 **source, const qz_UTF16 *source_end,
                                           qz_UTF32 **target, qz_UTF32 *target_end,
                                           qz_ConversionFlags flags);
qz_ConversionResult qz_ConvertUTF16toUTF8(const qz_UTF16 **source, const qz_UTF16 *source_end,
                                          qz_UTF8 **target, qz_UTF8 *target_end,
                                          qz_ConversionFlags flags);
qz_ConversionResult qz_ConvertUTF8toUTF16(const qz_UTF8 **source, const qz_UTF8 *source_end,
                                          qz_UTF16 **target, qz_UTF16 *target_end,
                                          qz_ConversionFlags flags);
qz_ConversionResult qz_ConvertUTF32toUTF8(const qz_UTF32 **source, const qz_UTF32 *source_end,
                                          qz_UTF8 **target, qz_UTF8 *target_end,
                                          qz_ConversionFlags flags);
qz_ConversionResult qz_ConvertUTF8toUTF32(const qz_UTF8 **source, const qz_UTF8 *source_end,
                                          qz_UTF32 **target, qz_UTF32 *target_end,
                                          qz_ConversionFlags flags);
// The lenient UTF-8 form of a terminated UTF-32 string (a character beyond
// U+10FFFF as U+FFFD, surrogates as they are): the bytes it takes, its
// length in characters, and whether any character was beyond U+10FFFF.
size_t qz_UTF32toUTF8Size(const qz_UTF32 *s, size_t *count, bool *beyond);
// The same measure, with the first n bytes of the form written to out as
// qz_UTF32toUTF8Prefix writes them: one pass for a text written cut.
size_t qz_UTF32toUTF8Measured(const qz_UTF32 *s, qz_UTF8 *out, size_t n, size_t *count, bool *beyond);
// The first n bytes of that form, the last character cut if it does not fit
// whole; no terminator. Returns the bytes written.
size_t qz_UTF32toUTF8Prefix(const qz_UTF32 *s, qz_UTF8 *out, size_t n);
bool qz_isLegalUTF8Sequence(const qz_UTF8 *source, const qz_UTF8 *source_end);
