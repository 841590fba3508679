#include "base/hash/hex.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

error_code binary_to_hex(char *output, size_t output_size, const void *data, size_t length) {
  const auto *in = static_cast<const uint8_t *>(data);
  size_t n = 0;
  for (size_t i = 0; i < length; i++) {
    if (n >= output_size) return ERROR_TRUNCATED;
    output[n++] = DIGITS[in[i] >> 4];
    if (n >= output_size) return ERROR_TRUNCATED;
    output[n++] = DIGITS[in[i] & 15];
  }
  return ERROR_SUCCESS;
}

error_code binary_to_hex_string(char *output, size_t output_size, const void *data, size_t length) {
  if (!output_size) return ERROR_INVALID_ARGUMENT;
  error_code r = binary_to_hex(output, output_size - 1, data, length);
  size_t digits = length * 2 < output_size - 1 ? length * 2 : output_size - 1;
  output[digits] = 0;
  return r;
}

error_code hex_to_binary(void *output, size_t output_size, const char *hex, size_t hex_length) {
  auto *out = static_cast<uint8_t *>(output);
  for (size_t i = 0; i + 1 < hex_length; i += 2) {
    if (i / 2 >= output_size) return ERROR_TRUNCATED;
    int hi = digit_value(hex[i]), lo = digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return ERROR_INVALID_ARGUMENT;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ERROR_SUCCESS;
}

error_code hex_string_to_binary(void *output, size_t output_size, const char *hex_text) {
  return hex_to_binary(output, output_size, hex_text, std::strlen(hex_text));
}
