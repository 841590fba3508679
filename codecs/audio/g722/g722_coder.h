#pragma once
// ITU-T G.722 sub-band ADPCM at 16000 samples per second: a 24-tap QMF
// splits each pair of input samples into a lower and an upper band, coded
// with 6 and 2 bits (the lower band cut to 5 or 4 bits at 56 and 48
// kbit/s). At 64 kbit/s a byte carries one pair (upper-band code in the top
// 2 bits); the 7- and 6-bit codes of the lower rates are packed into bytes
// least significant bit first, and unfinished bits wait for the next call,
// so payloads of any length can be fed in order.

#include <cstddef>
#include <cstdint>

struct g722_band_t {
  int32_t s, sz;    // predictor output and its zero section
  int32_t nb, det;  // log and linear quantiser scale
  // At indices 1 and 2: the reconstructed and partially reconstructed
  // signal one and two back, and pole coefficients 1 and 2.
  int32_t r[3];
  int32_t p[3];
  int32_t a[3];
  // Zero coefficients 1 to 6 and the quantised differences one to six
  // back, at indices 1 to 6: all stay within 16 bits, and eight to a row
  // they load as one vector; 0 and 7 stay zero.
  alignas(16) int16_t b[8];
  alignas(16) int16_t d[8];
};

struct g722_coder_t {
  int32_t bits_per_code;  // 8, 7 or 6
  // The QMF history, written twice so that the last 12 of each phase
  // stand in one run whatever the position.
  int16_t even[24];
  int16_t odd[24];
  int32_t position;
  g722_band_t band[2];
  uint32_t bit_buffer;
  int32_t bit_count;
};

typedef g722_coder_t g722_encoder_t;
typedef g722_coder_t g722_decoder_t;

// Bit rates 64000, 56000 or 48000; false for any other.
bool g722_encoder_init(g722_encoder_t *encoder, int64_t bitrate);
bool g722_decoder_init(g722_decoder_t *decoder, int64_t bitrate);

// Codes `count` samples (even); returns the bytes written, at most
// g722_encoded_size_max(bits, count).
size_t g722_encoder_code(g722_encoder_t *encoder, const int16_t *samples, size_t count, uint8_t *codes);
// Decodes `length` bytes; returns the samples written, at most
// g722_decoded_size_max(bits, length).
size_t g722_decoder_code(g722_decoder_t *decoder, const uint8_t *codes, size_t length, int16_t *samples);

// The worst cases with up to 7 bits waiting from an earlier call.
inline size_t g722_encoded_size_max(int32_t bits_per_code, size_t samples) {
  return (static_cast<size_t>(bits_per_code) * (samples / 2) + 7) / 8;
}
inline size_t g722_decoded_size_max(int32_t bits_per_code, size_t bytes) {
  return 2 * ((8 * bytes + 7) / static_cast<size_t>(bits_per_code));
}
