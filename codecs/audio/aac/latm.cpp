// Reading and writing the AudioMuxElement. Payloads follow the in-band
// configuration and the length bytes without alignment.

#include "codecs/audio/aac/latm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/audio/aac/aac_bits.h"

error_code latm_read_element(const uint8_t *data, size_t length, const stream_mux_config_t *current,
                             stream_mux_config_t *in_band, bool *has_in_band, uint8_t *units, size_t capacity,
                             latm_units_t *out) {
  out->count = 0;
  *has_in_band = false;
  aac_bit_reader r{data, length, 0, false};
  if (length == 0) return ERROR_SYNTAX;
  const stream_mux_config_t *config = current;
  if (r.read(1) == 0) {  // useSameStreamMux
    size_t bits = 0;
    const error_code rc = aac_parse_stream_mux_config_at(data, length, r.position, in_band, &bits);
    if (rc != ERROR_SUCCESS) return rc;
    r.position += bits;
    *has_in_band = true;
    config = in_band;
  }
  if (config == nullptr) return ERROR_NOT_SUPPORTED;
  if (config->frame_length_type != 0 || !config->all_streams_same_time_framing) return ERROR_NOT_SUPPORTED;
  size_t used = 0;
  for (uint32_t i = 0; i < config->frames_per_packet && i < LATM_MAX_SUBFRAMES; i++) {
    size_t bytes = 0;
    uint32_t step = 255;
    while (step == 255) {
      step = r.read(8);
      bytes += step;
      if (r.overrun) return ERROR_SYNTAX;
    }
    if (bytes * 8 > r.left()) return ERROR_SYNTAX;
    if (bytes > capacity - used) return ERROR_OUT_OF_MEMORY;
    out->offset[i] = static_cast<uint32_t>(used);
    out->length[i] = static_cast<uint32_t>(bytes);
    // A unit runs whole bytes from any bit: each byte is the tail of one
    // byte and the head of the next, which exists as the length check
    // above holds the unit's last bit within the payload.
    const uint8_t *from = data + r.position / 8;
    const uint32_t shift = r.position % 8;
    if (shift == 0) {
      memcpy(units + used, from, bytes);
    } else {
      size_t b = 0;
#if defined(__SSE2__)
      // Sixteen at a time: each byte's tail and the next one's head, both
      // moved within 16-bit lanes and masked to their byte.
      const __m128i up = _mm_cvtsi32_si128(static_cast<int>(shift));
      const __m128i down = _mm_cvtsi32_si128(static_cast<int>(8 - shift));
      const __m128i high = _mm_set1_epi8(static_cast<char>(0xFF << shift));
      const __m128i low = _mm_set1_epi8(static_cast<char>(0xFF >> (8 - shift)));
      auto sixteen = [&](size_t at) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(units + used + at),
                         _mm_or_si128(_mm_and_si128(_mm_sll_epi16(head, up), high),
                                      _mm_and_si128(_mm_srl_epi16(next, down), low)));
      };
      for (; b + 16 <= bytes; b += 16) sixteen(b);
      // The rest of a unit of sixteen bytes or more as its last sixteen,
      // again over bytes already moved to the same values.
      if (b != 0 && b < bytes) {
        sixteen(bytes - 16);
        b = bytes;
      }
#endif
      // Eight at a time as one big-endian word and the head of the ninth
      // byte, which is at most the byte after the unit's last whole one.
      for (; b + 8 <= bytes; b += 8) {
        constexpr bool little = std::endian::native == std::endian::little;
        uint64_t word;
        memcpy(&word, from + b, 8);
        if constexpr (little) word = __builtin_bswap64(word);
        word = word << shift | from[b + 8] >> (8 - shift);
        if constexpr (little) word = __builtin_bswap64(word);
        memcpy(units + used + b, &word, 8);
      }
      for (; b < bytes; b++)
        units[used + b] = static_cast<uint8_t>(from[b] << shift | from[b + 1] >> (8 - shift));
    }
    r.position += 8 * bytes;
    used += bytes;
    out->count = i + 1;
  }
  return ERROR_SUCCESS;
}

error_code latm_write_element(const uint8_t *config, size_t config_bits, const uint8_t *const *unit,
                              const size_t *unit_length, uint32_t count, uint8_t *output, size_t capacity,
                              size_t *length) {
  aac_bit_writer w{output, capacity, 0, false};
  w.put(config == nullptr ? 1 : 0, 1);
  for (size_t i = 0; config != nullptr && i < config_bits; i++) w.put((config[i / 8] >> (7 - i % 8)) & 1, 1);
  for (uint32_t u = 0; u < count; u++) {
    size_t left = unit_length[u];
    while (left >= 255) {
      w.put(255, 8);
      left -= 255;
    }
    w.put(static_cast<uint32_t>(left), 8);
    for (size_t b = 0; b < unit_length[u]; b++) w.put(unit[u][b], 8);
  }
  w.align();
  if (w.overrun) return ERROR_OUT_OF_MEMORY;
  *length = w.bytes();
  return ERROR_SUCCESS;
}
