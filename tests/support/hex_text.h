#pragma once
// Bytes as lowercase hexadecimal text, as the Python peers take and record
// frame payloads.

#include <cstdint>
#include <string>
#include <vector>

inline std::string hex_text(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
