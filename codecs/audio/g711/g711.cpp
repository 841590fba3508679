// The G.711 conversions. Each formula is written once, as constexpr, and
// the per-packet paths read tables built from it at compile time: A-law
// depends only on s >> 3 and mu-law on s >> 2, so 8192 and 16384 code bytes
// cover every input, and 256 samples every code.

#include "codecs/audio/g711/g711.h"

#include <array>

namespace {

constexpr int highest_bit(uint32_t v) { return v == 0 ? -1 : 31 - __builtin_clz(v); }

constexpr uint8_t alaw_of(int16_t s) {
  const int32_t m = (s >> 3) ^ (s >> 15);
  int n = 0;
  if (m & 0x800) {
    n = 7;
  } else {
    const int top = highest_bit(static_cast<uint32_t>(m) & 0x7E0);
    n = top < 5 ? 0 : top - 4;
  }
  const int mantissa = (m >> (n > 1 ? n : 1)) & 15;
  return static_cast<uint8_t>(((n << 4) | (s >= 0 ? 0x80 : 0) | mantissa) ^ 0x55);
}

constexpr int16_t alaw_value(uint8_t c) {
  const int a = c ^ 0x55;
  const int n = (a >> 4) & 7;
  const int mantissa = a & 15;
  const int v = n == 0 ? ((mantissa << 1) | 1) : ((mantissa << n) | (33 << (n - 1)));
  return static_cast<int16_t>(((c & 0x80) ? v : -v) * 8);
}

constexpr uint8_t ulaw_of(int16_t s) {
  int32_t b = ((s >> 2) ^ (s >> 15)) + 33;
  if (b > 8191) b = 8191;
  const int d = highest_bit(static_cast<uint32_t>(b)) - 4;
  return static_cast<uint8_t>(~((s < 0 ? 0x80 : 0) | ((d - 1) << 4) | ((b >> d) & 15)));
}

constexpr int16_t ulaw_value(uint8_t c) {
  const int k = ((c >> 4) & 7) ^ 7;
  const int mantissa = ~c & 15;
  const int v = ((mantissa << (k + 1)) | (33 << k)) - 33;
  return static_cast<int16_t>(((c & 0x80) ? v : -v) * 4);
}

// Indexed by (s >> 3) & 0x1FFF: every sample with those bits codes alike.
constexpr auto ALAW_CODES = [] {
  std::array<uint8_t, 8192> t{};
  for (int i = 0; i < 8192; i++) t[static_cast<size_t>(i)] = alaw_of(static_cast<int16_t>((i << 3) - (i >= 4096 ? 65536 : 0)));
  return t;
}();

constexpr auto ULAW_CODES = [] {
  std::array<uint8_t, 16384> t{};
  for (int i = 0; i < 16384; i++) t[static_cast<size_t>(i)] = ulaw_of(static_cast<int16_t>((i << 2) - (i >= 8192 ? 65536 : 0)));
  return t;
}();

constexpr auto ALAW_VALUES = [] {
  std::array<int16_t, 256> t{};
  for (int i = 0; i < 256; i++) t[static_cast<size_t>(i)] = alaw_value(static_cast<uint8_t>(i));
  return t;
}();

constexpr auto ULAW_VALUES = [] {
  std::array<int16_t, 256> t{};
  for (int i = 0; i < 256; i++) t[static_cast<size_t>(i)] = ulaw_value(static_cast<uint8_t>(i));
  return t;
}();

}  // namespace

uint8_t g711_alaw_encode_sample(int16_t sample) { return alaw_of(sample); }
uint8_t g711_ulaw_encode_sample(int16_t sample) { return ulaw_of(sample); }
int16_t g711_alaw_decode_code(uint8_t code) { return alaw_value(code); }
int16_t g711_ulaw_decode_code(uint8_t code) { return ulaw_value(code); }

void alaw_encode(const int16_t *samples, uint8_t *codes, size_t count) {
  for (size_t i = 0; i < count; i++) codes[i] = ALAW_CODES[(static_cast<uint16_t>(samples[i]) >> 3) & 0x1FFF];
}

void ulaw_encode(const int16_t *samples, uint8_t *codes, size_t count) {
  for (size_t i = 0; i < count; i++) codes[i] = ULAW_CODES[(static_cast<uint16_t>(samples[i]) >> 2) & 0x3FFF];
}

void alaw_decode(const uint8_t *codes, int16_t *samples, size_t count) {
  for (size_t i = 0; i < count; i++) samples[i] = ALAW_VALUES[codes[i]];
}

void ulaw_decode(const uint8_t *codes, int16_t *samples, size_t count) {
  for (size_t i = 0; i < count; i++) samples[i] = ULAW_VALUES[codes[i]];
}
