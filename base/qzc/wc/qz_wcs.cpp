/*
 * Works on 0-terminated arrays of 32-bit characters: measuring, copying, searching and comparing
 * them, and parsing or printing network addresses by way of a UTF-8 buffer. Length scans underlie
 * most of the other routines, so a missing terminator makes the unbounded ones run on. Destination
 * buffers belong to the caller and their size is not checked beyond an n where one is taken.
 */
#include "base/qzc/wc/qz_wcs.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

size_t qz_wcslen(const qz_wchar *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

size_t qz_wcs16len(const uint16_t *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// The index is tested before the character, so s[n] is never read.
size_t qz_wcsnlen(const qz_wchar *s, size_t n) {
  if (!s) return 0;
  size_t i = 0;
  while (i < n && s[i]) i++;
  return i;
}

qz_wchar *qz_wcscpy(qz_wchar *dst, const qz_wchar *src) {
  size_t i = 0;
  do dst[i] = src[i];
  while (src[i++]);
  return dst;
}

// Stops after copying the terminator and does not pad. If src has n or more characters, dst gets
// no terminator.
qz_wchar *qz_wcsncpy(qz_wchar *dst, const qz_wchar *src, size_t n) {
  for (size_t i = 0; i < n; i++) {
    dst[i] = src[i];
    if (!src[i]) break;
  }
  return dst;
}

// The returned pointer can serve as dst of the next append, which saves scanning the text again.
qz_wchar *qz_wcscat(qz_wchar *dst, const qz_wchar *src) {
  qz_wchar *p = dst + qz_wcslen(dst);
  while ((*p = *src++)) p++;
  return p;
}

// Here n limits the units appended, terminator included, not the total size of dst: appending
// "abc" with n = 3 adds "ab" and a 0. With n = 0 dst is unchanged.
qz_wchar *qz_wcsncat(qz_wchar *dst, const qz_wchar *src, size_t n) {
  qz_wchar *p = dst + qz_wcslen(dst);
  size_t len = qz_wcsnlen(src, n);
  if (len < n) {
    memcpy(p, src, (len + 1) * sizeof(qz_wchar));
  } else if (n > 0) {
    memcpy(p, src, (n - 1) * sizeof(qz_wchar));
    p[n - 1] = 0;
  }
  return dst;
}

const qz_wchar *qz_wcschr(const qz_wchar *s, qz_wchar c) {
  // The terminator is not searchable here, whereas qz_wcsrchr does find it.
  if (c == 0) return nullptr;
  for (; *s; s++)
    if (*s == c) return s;
  return nullptr;
}

const qz_wchar *qz_wcsrchr(const qz_wchar *s, qz_wchar c) {
  const qz_wchar *p = s + qz_wcslen(s);
  for (;; p--) {
    // Comparing before the start test lets the first character match and keeps p from moving below
    // s.
    if (*p == c) return p;
    if (p == s) return nullptr;
  }
}

const qz_wchar *qz_wcspbrk(const qz_wchar *s, const qz_wchar *set) {
  for (; *s; s++)
    if (qz_wcschr(set, *s)) return s;
  return nullptr;
}

// The bounded length check keeps memcmp from reading past the end of s. An empty t matches at the
// first character, but an empty s never matches.
const qz_wchar *qz_wcsstr(const qz_wchar *s, const qz_wchar *t) {
  size_t tn = qz_wcslen(t);
  for (; *s; s++)
    if (qz_wcsnlen(s, tn) == tn && memcmp(s, t, tn * sizeof(qz_wchar)) == 0) return s;
  return nullptr;
}

// Null counts as an empty string. Characters compare as signed values, so 0x80000000 sorts below
// 'a'. If one string is a prefix of the other, the result is the difference of the remaining
// lengths: "abc" against "abcde" gives 0 - 2 = -2.
static long compare(const qz_wchar *a, const qz_wchar *b, size_t n) {
  static const qz_wchar empty[1] = {0};
  if (!a) a = empty;
  if (!b) b = empty;
  size_t i = 0;
  for (; i < n && a[i] && b[i]; i++) {
    if ((int32_t)a[i] < (int32_t)b[i]) return -1;
    if ((int32_t)a[i] > (int32_t)b[i]) return 1;
  }
  return (long)qz_wcsnlen(a + i, n - i) - (long)qz_wcsnlen(b + i, n - i);
}

long qz_wcscmp(const qz_wchar *a, const qz_wchar *b) { return compare(a, b, SIZE_MAX); }
long qz_wcsncmp(const qz_wchar *a, const qz_wchar *b, size_t n) { return compare(a, b, n); }

qz_wchar *qz_wcsdup(const qz_wchar *s) {
  size_t bytes = (qz_wcslen(s) + 1) * sizeof(qz_wchar);
  auto *copy = (qz_wchar *)malloc(bytes);
  if (copy) memcpy(copy, s, bytes);
  return copy;
}

int qz_wchar_inet_pton(int family, const qz_wchar *s, void *address) {
  char text[1024];
  long n = qz_wcstombs(text, s, sizeof text);
  // A result equal to the buffer size would mean no terminator, which inet_pton needs, so it is
  // reported as 0, like an unparsable address.
  if (n < 0 || (size_t)n >= sizeof text) return 0;
  return inet_pton(family, text, address);
}

qz_wchar *qz_wchar_inet_ntop(int family, const void *address, qz_wchar *out, size_t n) {
  char text[1024];
  if (!inet_ntop(family, address, text, sizeof text)) return nullptr;
  long got = qz_mbstowcs(out, text, n);
  // got == n means the text filled out and left no room for its terminator.
  if (got < 0 || (size_t)got >= n) return nullptr;
  return out;
}
