// The less common cursor operations: set-up, looking back at and taking
// back written bits, and code-table decoding.

#include "codecs/generic/bitstream/bitstream.h"

#include <cstdio>

void bitstream_from_mem(bitstream_t *bs, void *buffer, size_t length) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  const uintptr_t skipped = reinterpret_cast<uintptr_t>(bytes) & 3;
  bs->begin = bs->ptr = reinterpret_cast<uint32_t *>(bytes - skipped);
  bs->end = bytes + length;
  bs->word = bitstream_load_(bs->ptr);
  bs->bit_pos = static_cast<uint32_t>(8 * skipped);
  bs->free_bits = 32 - static_cast<int32_t>(8 * skipped);
  bs->pending = bs->word;
}

void bitstream_reset(bitstream_t *bs) {
  bs->ptr = bs->begin;
  bs->word = 0;
  bs->bit_pos = 0;
  bs->free_bits = 32;
}

uint32_t bitstream_read_written(const bitstream_t *bs, uint32_t n) {
  const uint32_t current = 32 - static_cast<uint32_t>(bs->free_bits);
  if (n <= current) return bs->pending & bitstream_mask_(n);
  const uint32_t low = current == 0 ? 0 : (bs->pending & bitstream_mask_(current));
  const uint32_t high = bitstream_load_(bs->ptr - 1) & bitstream_mask_(n - current);
  return static_cast<uint32_t>((uint64_t{high} << current) | low);
}

void bitstream_rewind_bits_w(bitstream_t *bs, uint32_t n) {
  const uint32_t current = 32 - static_cast<uint32_t>(bs->free_bits);
  if (n >= bitstream_bits_written(bs)) {
    bs->ptr = bs->begin;
    bs->word = 0;
    bs->bit_pos = 0;
    bs->pending = 0;
    bs->free_bits = 32;
  } else if (n <= current) {
    bs->pending = static_cast<uint32_t>(uint64_t{bs->pending} >> n);
    bs->free_bits += static_cast<int32_t>(n);
  } else {
    bs->ptr -= (n - current) / 32 + 1;
    bs->pending = bitstream_load_(bs->ptr);
    const uint32_t c = (static_cast<uint32_t>(bs->free_bits) + n) % 32;
    bs->pending >>= c;
    bs->free_bits = static_cast<int32_t>(c);
  }
}

void print_binary(uint32_t value, int n) {
  printf("print_binary int %d binary ", static_cast<int>(value));
  for (int i = n - 1; i >= 0; i--) putchar((value >> i) & 1 ? '1' : '0');
  putchar('\n');
}

namespace {

// Whether `n` more bits lie inside the buffer.
bool bits_available(const bitstream_t *bs, uint32_t n) {
  const uint8_t *at = reinterpret_cast<const uint8_t *>(bs->ptr);
  return at + (bs->bit_pos + n + 7) / 8 <= bs->end;
}

}  // namespace

uint32_t bitstream_read_vlc(bitstream_t *bs, const vlc_code_t *table) {
  int32_t len = table[0].length;
  uint32_t bits = 0;
  if (len > 0) {
    if (!bits_available(bs, static_cast<uint32_t>(len))) return 0xFFFFFFFFu;
    bits = bitstream_read_bits_nz(bs, static_cast<uint32_t>(len));
  }
  uint32_t i = len == 0 ? 1 : 0;
  for (;;) {
    for (; table[i].length == len; i++)
      if (table[i].code == bits) return i;
    if (table[i].length == -1) {
      printf("ERROR READING VLC\n");
      print_binary(bits, len);
      print_binary(bits_available(bs, 24) ? bitstream_peek_bits(bs, 24) : 0, 24);
      return 0xFFFFFFFFu;
    }
    const uint32_t more = static_cast<uint32_t>(table[i].length - len);
    if (!bits_available(bs, more)) return 0xFFFFFFFFu;
    bits = (bits << more) | bitstream_read_bits_nz(bs, more);
    len = table[i].length;
  }
}

int bitstream_decode_vlc(bitstream_t *bs, const uint16_t *table, int width) {
  for (;;) {
    const uint16_t entry = table[bitstream_peek_bits(bs, static_cast<uint32_t>(width))];
    const int field = (entry >> 12) & 7;
    if (entry & 0x8000) {
      bitstream_read_bits_nz(bs, static_cast<uint32_t>(width));
      table += entry & 0xFFF;
      width = field;
      continue;
    }
    if (field > 0) bitstream_read_bits_nz(bs, static_cast<uint32_t>(field));
    int value = entry & 0xFFF;
    return value >= 2048 ? value - 4096 : value;
  }
}
