#pragma once
// Strings of 32-bit characters and their conversions to and from UTF-8 and
// UTF-16. All functions are re-entrant.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

size_t qz_wcslen(const qz_wchar *s);
size_t qz_wcs16len(const uint16_t *s);
size_t qz_wcsnlen(const qz_wchar *s, size_t n);
qz_wchar *qz_wcscpy(qz_wchar *dst, const qz_wchar *src);
qz_wchar *qz_wcsncpy(qz_wchar *dst, const qz_wchar *src, size_t n);
// Returns the new terminator, not dst.
qz_wchar *qz_wcscat(qz_wchar *dst, const qz_wchar *src);
qz_wchar *qz_wcsncat(qz_wchar *dst, const qz_wchar *src, size_t n);
const qz_wchar *qz_wcschr(const qz_wchar *s, qz_wchar c);
const qz_wchar *qz_wcsrchr(const qz_wchar *s, qz_wchar c);
const qz_wchar *qz_wcspbrk(const qz_wchar *s, const qz_wchar *set);
const qz_wchar *qz_wcsstr(const qz_wchar *s, const qz_wchar *t);
long qz_wcscmp(const qz_wchar *a, const qz_wchar *b);
long qz_wcsncmp(const qz_wchar *a, const qz_wchar *b, size_t n);
// From the standard heap: release with free().
qz_wchar *qz_wcsdup(const qz_wchar *s);
int qz_wchar_inet_pton(int family, const qz_wchar *s, void *address);
qz_wchar *qz_wchar_inet_ntop(int family, const void *address, qz_wchar *out, size_t n);

// Sizes n count units of the output.
long qz_wcstombs(char *out, const qz_wchar *s, size_t n);
long qz_wcs16tombs(char *out, const uint16_t *s16, size_t n);
long qz_mbstowcs(qz_wchar *out, const char *text, size_t n);
long qz_mbstowcs16(uint16_t *out, const char *text, size_t n);
bool qz_wcharisvalid(qz_wchar c);
bool qz_mbsisvalid(const char *text, size_t max);
long qz_mbscodepoints(const char *text);
error_code qz_mbstovalidmbs(char *out, size_t out_length, const char *text, size_t max, bool strict);
