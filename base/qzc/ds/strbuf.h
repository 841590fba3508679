#pragma once
// A NUL-terminated text built in a caller buffer. Nothing is ever written past
// the buffer: what does not fit is cut off and counted, so a caller can tell
// how large a buffer it would have needed (a builder over no buffer measures).

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct bytebuf;

struct strbuf {
  char *start;
  char *cur;
  int32_t size;
  uint64_t overflow;
};

void strbuf_init(strbuf *sb, char *buffer, int32_t size);
void strbuf_append(strbuf *sb, const char *text);
void strbuf_appendc(strbuf *sb, char c);
// Appends n bytes that need not be NUL-terminated (same cut-and-count rule).
void strbuf_append_n(strbuf *sb, const char *data, size_t n);
void strbuf_appendf(strbuf *sb, const char *format, ...) __attribute__((format(printf, 2, 3)));
void strbuf_appendv(strbuf *sb, const char *format, va_list args);
void strbuf_appendftime(strbuf *sb, const char *format, const struct tm *tm);
void strbuf_append_bytebuf_hexdump(strbuf *sb, bytebuf *bb);
size_t strbuf_bytes_remaining(const strbuf *sb);
void strbuf_rewind(strbuf *sb, size_t n);
void strbuf_delete_from_front(strbuf *sb, size_t n);
void strbuf_reset(strbuf *sb);
void strbuf_advance(strbuf *sb, size_t n);

inline char *strbuf_string(const strbuf *sb) { return sb->start; }
inline char *strbuf_cur_ptr(const strbuf *sb) { return sb->cur; }
inline size_t strbuf_length(const strbuf *sb) { return (size_t)(sb->cur - sb->start); }
inline uint64_t strbuf_overflow_count(const strbuf *sb) { return sb->overflow; }
inline bool strbuf_empty(const strbuf *sb) { return sb->cur == sb->start; }
