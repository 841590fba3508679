#include "base/hash/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Table k advances a byte followed by k zero bytes, so eight bytes are folded
// in per step (slicing-by-8); table 0 is the classic byte-at-a-time table.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int k = 1; k < 8; k++) t[k][i] = t[0][t[k - 1][i] & 0xff] ^ (t[k - 1][i] >> 8);
  return t;
}

constexpr auto tables = make_tables();

}  // namespace

static_assert(std::endian::native == std::endian::little, "the word loop below reads little-endian");

uint32_t crc32_iter(uint32_t previous, const void *data, int64_t length) {
  if (length <= 0) return previous;
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c = ~previous;
  for (; length >= 8; length -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^ tables[4][lo >> 24] ^
        tables[3][hi & 0xff] ^ tables[2][(hi >> 8) & 0xff] ^ tables[1][(hi >> 16) & 0xff] ^ tables[0][hi >> 24];
  }
  for (; length > 0; length--) c = tables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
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
