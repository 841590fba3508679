#pragma once
// Base64 (RFC 4648 section 4). The plain encoders put a newline after every
// 72 characters and one at the end; decoders skip every byte outside the
// alphabet ("=" and white space included).

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct base64_encodestate {
  int step;        // which byte of a group of three comes next
  char result;     // partial character value
  int stepcount;   // groups on the current line
  bool no_newlines;
};

struct base64_decodestate {
  int step;
  uint8_t plainchar;  // partial byte
};

void base64_init_encodestate(base64_encodestate *state);
size_t base64_encode_block(const void *data, size_t length, char *output, base64_encodestate *state);
size_t base64_encode_blockend(char *output, base64_encodestate *state);
char base64_encode_value(int8_t value);

void base64_init_decodestate(base64_decodestate *state);
size_t base64_decode_block(const char *text, size_t length, void *output, base64_decodestate *state);
int base64_decode_value(char character);

// Characters written, without the terminator that follows them.
size_t base64_encode_blob(char *output, const void *data, size_t length);
size_t base64_encode_blob_no_newlines(char *output, const void *data, size_t length);
size_t base64_encode_string(char *output, const char *text);
size_t base64_encode_string_no_newlines(char *output, const char *text);

// Unchecked: the output must hold base64_decode_len(text) bytes.
size_t base64_decode_blob(void *output, const char *text, size_t length);
size_t base64_decode_string(void *output, const char *text);
size_t base64_decode_len(const char *text);

// For outside text: never writes past output_size; ERROR_TRUNCATED when the
// decoded bytes did not fit (those that fit are written and counted).
error_code base64_decode_blob_checked(void *output, size_t output_size, const char *text, size_t length,
                                      size_t *written);
error_code base64_decode_string_checked(void *output, size_t output_size, const char *text, size_t *written);
