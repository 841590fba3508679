#pragma once
// Hexadecimal text: lower-case digits out, either case in.

#include <cstddef>

#include "base/qzc/debug/error.h"

// Two digits per byte, no terminator; ERROR_TRUNCATED when the output is too
// small (as many digits as fit are written).
error_code binary_to_hex(char *output, size_t output_size, const void *data, size_t length);
// The same, terminated; ERROR_INVALID_ARGUMENT for an output size of 0.
error_code binary_to_hex_string(char *output, size_t output_size, const void *data, size_t length);
// One byte per pair; ERROR_INVALID_ARGUMENT at a pair holding a non-hex
// digit, ERROR_TRUNCATED when pairs remain once the output is full. A single
// trailing digit is ignored.
error_code hex_to_binary(void *output, size_t output_size, const char *hex, size_t hex_length);
error_code hex_string_to_binary(void *output, size_t output_size, const char *hex_text);
