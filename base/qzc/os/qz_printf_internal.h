#pragma once
// Shared between the formatter's parser, its printer and its registry.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/qz_printf.h"

namespace qz_printf_detail {

constexpr int MAX_CONVERSION_SPEC_LEN = 16;
constexpr int MAX_VARARG_COUNT = 128;
constexpr int MAX_RECURSIVE_CALLS = 2;
constexpr int MAX_CS_NAME_LEN = 20;
constexpr int CS_SLOTS = 64;
constexpr size_t CS_BUFFER_SIZE = 1024;
constexpr size_t MBS_BUFFER_SIZE = 2048;

enum length_modifier : int32_t {
  LEN_NONE, LEN_H, LEN_HH, LEN_L, LEN_LL, LEN_CAP_L, LEN_J, LEN_Z, LEN_T, LEN_I32, LEN_I64
};

enum arg_type : int32_t {
  QZ_PRINTF_TYPE_INVALID,
  TYPE_NONE,
  TYPE_SIGNED,
  TYPE_UNSIGNED,
  TYPE_FLOAT,
  TYPE_CHAR,
  TYPE_STRING,
  TYPE_POINTER,
  TYPE_COUNT,
  TYPE_ERRNO,
  TYPE_WIDTH,
  TYPE_PRECISION,
};

enum arg_numbering : int32_t {
  QZ_PRINTF_ARG_NUMBERING_UNKNOWN,
  QZ_PRINTF_ARG_NUMBERING_SEQUENTIAL,
  QZ_PRINTF_ARG_NUMBERING_POSITIONAL,
};

enum wide_kind : int8_t { WIDE_NONE, WIDE_STRING, WIDE_CHAR };

struct conversion {
  char cs[MAX_CONVERSION_SPEC_LEN];
  int32_t cs_len;
  const char *fmt_start;
  const char *fmt_end;
  int32_t vararg_number;
  int32_t len;
  int32_t type;
  int16_t cs_slot;  // -1: no named conversion
  int8_t wide;
  bool plain;  // no flags, width or precision: printed without the platform
  qz_printf_conversion_callback callback;  // of cs_slot
};

// A failed check: its number and its text, already formatted.
struct check_failure {
  int number;
  char text[96];
};

struct parse_result {
  int count;       // records, asterisk records included
  int arg_count;   // highest argument number
  int numbering;
  bool has_errno;  // %m present
};

// Parses and numbers the format's conversions into records; false with
// *failure set when a check fails.
bool parse_format(const char *format, conversion *records, parse_result *result,
                  check_failure *failure);

// Registry lookup of the name between braces; -1 when unknown.
int find_conversion_specifier(const char *name, size_t length, qz_printf_conversion_callback *callback);

void fail(check_failure *failure, int number, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace qz_printf_detail
