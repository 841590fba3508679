#pragma once
// Bit cursors for the AAC payloads, most significant bit first. Both are
// bounded by the caller's buffer: a read past the end yields zeros and
// marks the reader, a write past the end is dropped and marks the writer.

#include <cstddef>
#include <cstdint>

struct aac_bit_reader {
  const uint8_t *data;
  size_t length;     // bytes
  size_t position;   // bits
  bool overrun;

  uint32_t read(uint32_t n) {
    if (n == 0) return 0;
    // Whole from the bytes it spans when they are all there: at most four
    // for up to 25 bits.
    if (n <= 25 && position + n <= 8 * length) {
      const size_t first = position / 8, last = (position + n - 1) / 8;
      uint32_t span = 0;
      for (size_t b = first; b <= last; b++) span = span << 8 | data[b];
      const auto end = static_cast<uint32_t>(8 * (last + 1) - position - n);
      position += n;
      return span >> end & (0xFFFFFFFFu >> (32 - n));
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t bit = 0;
      if (position < 8 * length)
        bit = (data[position / 8] >> (7 - position % 8)) & 1;
      else
        overrun = true;
      position++;
      value = (value << 1) | bit;
    }
    return value;
  }
  size_t left() const { return position < 8 * length ? 8 * length - position : 0; }
};

struct aac_bit_writer {
  uint8_t *data;
  size_t capacity;  // bytes
  size_t position;  // bits
  bool overrun;

  void put(uint32_t value, uint32_t n) {
    if (position + n > 8 * capacity) {
      overrun = true;
      position += n;
      return;
    }
    for (uint32_t i = n; i-- > 0;) {
      const size_t byte = position / 8;
      const uint32_t shift = 7 - position % 8;
      if (shift == 7) data[byte] = 0;
      data[byte] = static_cast<uint8_t>(data[byte] | (((value >> i) & 1) << shift));
      position++;
    }
  }
  void align() {
    if (position % 8 != 0) put(0, 8 - position % 8);
  }
  size_t bytes() const { return (position + 7) / 8; }
};
