#pragma once
// The decoder's bit reader over one NAL unit. Unlike the generic word
// reader it never touches a byte outside the unit: past the end it yields
// zero bits and sets `overrun`, so every syntax check still fires on a
// truncated or hostile unit.

#include <cstdint>
#include <cstring>

struct h264_bits_t {
  uint8_t *data;  // first byte of the unit (the NAL header)
  uint32_t size;  // bytes in the unit; shrinks when emulation prevention is removed
  uint64_t pos;   // bits consumed from `data`
  bool overrun;   // a read went past the end of the unit
};

inline void h264_bits_init(h264_bits_t *r, uint8_t *data, uint32_t size) {
  r->data = data;
  r->size = size;
  r->pos = 0;
  r->overrun = false;
}

inline uint64_t h264_bits_total(const h264_bits_t *r) { return uint64_t{r->size} * 8; }

inline uint64_t h264_bits_left(const h264_bits_t *r) {
  return r->pos >= h264_bits_total(r) ? 0 : h264_bits_total(r) - r->pos;
}

// The 64 bits from bit `pos` on, first bit highest, with at least 57 of
// them the unit's; zeros past its end.
inline uint64_t h264_bits_window(const uint8_t *data, uint32_t size, uint64_t pos) {
  const uint64_t byte = pos >> 3;
  uint64_t v = 0;
  if (byte + 8 <= size) {
    memcpy(&v, data + byte, 8);
    v = __builtin_bswap64(v);
  } else {
    for (uint64_t i = 0; i < 8; i++) v = (v << 8) | (byte + i < size ? data[byte + i] : 0u);
  }
  return v << (pos & 7);
}

// The next n bits (0 to 32) without consuming them.
inline uint32_t h264_peek_bits(const h264_bits_t *r, uint32_t n) {
  if (n == 0) return 0;
  return static_cast<uint32_t>(h264_bits_window(r->data, r->size, r->pos) >> (64 - n));
}

inline void h264_skip_bits(h264_bits_t *r, uint64_t n) {
  r->pos += n;
  if (r->pos > h264_bits_total(r)) r->overrun = true;
}

inline uint32_t h264_read_bits(h264_bits_t *r, uint32_t n) {
  uint32_t v = h264_peek_bits(r, n);
  h264_skip_bits(r, n);
  return v;
}

inline uint32_t h264_read1(h264_bits_t *r) { return h264_read_bits(r, 1); }

inline bool h264_bits_byte_aligned(const h264_bits_t *r) { return (r->pos & 7) == 0; }

// more_rbsp_data(): true when data other than the stop bit and its trailing
// zeros is left in the unit.
bool h264_more_rbsp_data(const h264_bits_t *r);

// Removes emulation prevention bytes in place from the reader's current byte
// to the end of the unit and shortens the unit accordingly.
void h264_decode_emulation_prevention(h264_bits_t *r);
