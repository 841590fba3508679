#pragma once
// A bit writer over a word-aligned test buffer, read back as bytes.

#include <cstdint>
#include <vector>

#include "codecs/generic/bitstream/bitstream.h"

struct h264_bit_sink {
  std::vector<uint32_t> words;
  bitstream_t bs;
  explicit h264_bit_sink(size_t bytes = 4096) : words(bytes / 4 + 2, 0) {
    bitstream_from_mem(&bs, words.data(), words.size() * 4);
  }
  uint64_t bits() const { return bitstream_bits_written(&bs); }
  // The bytes written so far, the last one padded with zero bits.
  std::vector<uint8_t> bytes() {
    bitstream_flush(&bs);
    auto *p = reinterpret_cast<const uint8_t *>(words.data());
    return std::vector<uint8_t>(p, p + (bits() + 7) / 8);
  }
};
