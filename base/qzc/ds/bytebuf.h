#pragma once
// Binary reading and writing in a caller buffer with a fixed byte order. Never
// touches memory outside the buffer: short writes count overflow, short reads
// count underflow (missing bytes read as 0); callers test the counts once.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

enum : int { BYTEBUF_BIG_ENDIAN = 0, BYTEBUF_LITTLE_ENDIAN = 1 };

struct bytebuf {
  int endianness;
  uint8_t *start;
  uint8_t *cur;
  uint8_t *end;
  uint64_t overflow;
  uint64_t underflow;
};

void bytebuf_init(bytebuf *bb, void *memory, size_t length, int endianness);
void bytebuf_reset(bytebuf *bb);
void bytebuf_skip(bytebuf *bb, size_t n);
void bytebuf_seek(bytebuf *bb, size_t position);
inline size_t bytebuf_size_written(const bytebuf *bb) { return (size_t)(bb->cur - bb->start); }
inline size_t bytebuf_size_remaining(const bytebuf *bb) { return (size_t)(bb->end - bb->cur); }
inline bool bytebuf_overflow(const bytebuf *bb) { return bb->overflow != 0; }
inline bool bytebuf_underflow(const bytebuf *bb) { return bb->underflow != 0; }
inline uint64_t bytebuf_overflow_count(const bytebuf *bb) { return bb->overflow; }
inline uint64_t bytebuf_underflow_count(const bytebuf *bb) { return bb->underflow; }
inline void bytebuf_set_endianness(bytebuf *bb, int endianness) { bb->endianness = endianness; }

void bytebuf_write_1(bytebuf *bb, uint8_t value);
void bytebuf_write_2(bytebuf *bb, uint16_t value);
void bytebuf_write_3(bytebuf *bb, uint32_t value);
void bytebuf_write_4(bytebuf *bb, uint32_t value);
void bytebuf_write_8(bytebuf *bb, uint64_t value);
uint8_t bytebuf_read_1(bytebuf *bb);
uint16_t bytebuf_read_2(bytebuf *bb);
uint32_t bytebuf_read_3(bytebuf *bb);
uint32_t bytebuf_read_4(bytebuf *bb);
uint64_t bytebuf_read_8(bytebuf *bb);

void bytebuf_write_string(bytebuf *bb, const char *text);
size_t bytebuf_read_string(bytebuf *bb, char *buffer, size_t size);
size_t bytebuf_read_truncatable_string(bytebuf *bb, char *buffer, size_t size);
size_t bytebuf_read_string16(bytebuf *bb, uint16_t *buffer, size_t count);
void bytebuf_write_string32(bytebuf *bb, const qz_wchar *text);
size_t bytebuf_read_string32(bytebuf *bb, qz_wchar *buffer, size_t count);

error_code bytebuf_write_utf8_char(bytebuf *bb, qz_wchar code_point);
// The low-level decoder: accepts overlong forms and out-of-range values;
// callers that need valid text use bytebuf_read_utf8_char_checked.
error_code bytebuf_read_utf8_char(bytebuf *bb, qz_wchar *code_point);
// As bytebuf_read_utf8_char, but an overlong form also gives ERROR_SYNTAX
// (the whole form consumed), so that no text can smuggle "/" or "." past a
// check as C0 AF or E0 80 AE.
error_code bytebuf_read_utf8_char_checked(bytebuf *bb, qz_wchar *code_point);
error_code bytebuf_write_utf8(bytebuf *bb, const qz_wchar *text);
size_t bytebuf_read_utf8(bytebuf *bb, qz_wchar *buffer, size_t count);

void bytebuf_write_blob(bytebuf *bb, const void *data, size_t length);
void bytebuf_read_blob(bytebuf *bb, void *memory, size_t length);
size_t bytebuf_write_placeholder(bytebuf *bb, size_t n);

typedef error_code (*bytebuf_evsip_callback)(void *user, uint32_t key, bytebuf *value);
error_code bytebuf_parse_evsip(bytebuf *bb, void *user, bytebuf_evsip_callback callback);
