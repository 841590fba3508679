#pragma once
// A bit cursor over big-endian 32-bit words, most significant bit first,
// shared by readers and writers. Nothing here allocates, locks or checks
// the buffer end except the incremental table reader: callers keep their
// data, plus the word after the last bit read, inside the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

struct bitstream_t {
  uint32_t word;
  uint32_t *ptr;
  const uint8_t *end;
  uint32_t *begin;
  uint32_t bit_pos;
  uint32_t pending;
  int32_t free_bits;
};

struct vlc_code_t {
  uint32_t code;
  int32_t length;
};

inline uint32_t bitstream_load_(const uint32_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void bitstream_store_(uint32_t *p, uint32_t v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}

inline uint32_t bitstream_mask_(uint32_t n) {
  return n >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << n) - 1;
}

void bitstream_from_mem(bitstream_t *bs, void *buffer, size_t length);
void bitstream_reset(bitstream_t *bs);

inline uint32_t bitstream_peek_bits(const bitstream_t *bs, uint32_t n) {
  if (bs->bit_pos + n <= 32)
    return static_cast<uint32_t>((uint64_t{bs->word} << (32 + bs->bit_pos)) >> (64 - n));
  uint64_t both = (uint64_t{bs->word} << 32) | bitstream_load_(bs->ptr + 1);
  return static_cast<uint32_t>((both << bs->bit_pos) >> (64 - n));
}

inline uint32_t bitstream_read_bits_nz(bitstream_t *bs, uint32_t n) {
  uint32_t v = bitstream_peek_bits(bs, n);
  bs->bit_pos += n;
  if (bs->bit_pos >= 32) {
    bs->ptr += bs->bit_pos / 32;
    bs->word = bitstream_load_(bs->ptr);
    bs->bit_pos %= 32;
  }
  return v;
}

inline void bitstream_align_to_byte(bitstream_t *bs) {
  bs->bit_pos = (bs->bit_pos + 7) & ~7u;
  if (bs->bit_pos >= 32) {
    bs->ptr++;
    bs->word = bitstream_load_(bs->ptr);
    bs->bit_pos -= 32;
  }
}

inline void bitstream_write_bits(bitstream_t *bs, uint32_t value, int32_t n) {
  if (n < bs->free_bits) {
    bs->pending = static_cast<uint32_t>((uint64_t{bs->pending} << n) | value);
    bs->free_bits -= n;
    return;
  }
  uint32_t done = static_cast<uint32_t>((uint64_t{bs->pending} << bs->free_bits) |
                                        (value >> (n - bs->free_bits)));
  bitstream_store_(bs->ptr, done);
  bs->ptr++;
  bs->pending = value;
  bs->free_bits += 32 - n;
}

inline void bitstream_write1(bitstream_t *bs, uint32_t bit) { bitstream_write_bits(bs, bit, 1); }

inline void bitstream_write_vlc(bitstream_t *bs, vlc_code_t code) {
  bitstream_write_bits(bs, code.code & bitstream_mask_(static_cast<uint32_t>(code.length)),
                       code.length);
}

inline void bitstream_write_byte_align(bitstream_t *bs) {
  int32_t n = bs->free_bits % 8;
  if (n != 0) bitstream_write_bits(bs, 0, n);
}

inline bool bitstream_is_write_byte_aligned(const bitstream_t *bs) { return bs->free_bits % 8 == 0; }

inline void bitstream_flush(bitstream_t *bs) {
  bitstream_store_(bs->ptr, static_cast<uint32_t>(uint64_t{bs->pending} << bs->free_bits));
}

inline uint64_t bitstream_bits_written(const bitstream_t *bs) {
  return 32 * static_cast<uint64_t>(bs->ptr - bs->begin) + 32 - static_cast<uint32_t>(bs->free_bits);
}

uint32_t bitstream_read_written(const bitstream_t *bs, uint32_t n);
void bitstream_rewind_bits_w(bitstream_t *bs, uint32_t n);
uint32_t bitstream_read_vlc(bitstream_t *bs, const vlc_code_t *table);
int bitstream_decode_vlc(bitstream_t *bs, const uint16_t *table, int width);
void print_binary(uint32_t value, int n);
