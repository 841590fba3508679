#include "base/hash/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> table = make_table();

}  // namespace

uint32_t crc32_iter(uint32_t previous, const void *data, int64_t length) {
  if (length <= 0) return previous;
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c = ~previous;
  for (int64_t i = 0; i < length; i++) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t crc32_calculate(const void *data, int64_t length) { return crc32_iter(0, data, length); }

uint32_t crc32_wstr(const qz_wchar *text) {
  uint32_t c = 0;
  for (; text && *text; text++) {
    uint8_t bytes[4] = {static_cast<uint8_t>(*text), static_cast<uint8_t>(*text >> 8),
                        static_cast<uint8_t>(*text >> 16), static_cast<uint8_t>(*text >> 24)};
    c = crc32_iter(c, bytes, 4);
  }
  return c;
}
