#pragma once
// Fixed tables of AAC (ISO/IEC 14496-3): the Huffman codebooks and the
// scale factor bands of the low-delay frame lengths at 48 kHz.

#include <cstdint>

extern const uint32_t aac_scalefactor_code[121];
extern const uint8_t aac_scalefactor_bits[121];

extern const uint16_t aac_spectral_code_1[81];
extern const uint8_t aac_spectral_bits_1[81];
extern const uint16_t aac_spectral_code_2[81];
extern const uint8_t aac_spectral_bits_2[81];
extern const uint16_t aac_spectral_code_3[81];
extern const uint8_t aac_spectral_bits_3[81];
extern const uint16_t aac_spectral_code_4[81];
extern const uint8_t aac_spectral_bits_4[81];
extern const uint16_t aac_spectral_code_5[81];
extern const uint8_t aac_spectral_bits_5[81];
extern const uint16_t aac_spectral_code_6[81];
extern const uint8_t aac_spectral_bits_6[81];
extern const uint16_t aac_spectral_code_7[64];
extern const uint8_t aac_spectral_bits_7[64];
extern const uint16_t aac_spectral_code_8[64];
extern const uint8_t aac_spectral_bits_8[64];
extern const uint16_t aac_spectral_code_9[169];
extern const uint8_t aac_spectral_bits_9[169];
extern const uint16_t aac_spectral_code_10[169];
extern const uint8_t aac_spectral_bits_10[169];
extern const uint16_t aac_spectral_code_11[289];
extern const uint8_t aac_spectral_bits_11[289];

// One spectral codebook: tuples of `dimension` values, each within
// `largest` in magnitude (16 for book 11 means "escape follows"); signed
// books carry the sign in the code, unsigned ones as bits after it.
struct aac_spectral_book {
  const uint16_t *code;
  const uint8_t *bits;
  uint32_t dimension;
  int32_t largest;
  bool is_signed;
};

// Indexed by book number 1..11; entry 0 is unused.
extern const aac_spectral_book aac_spectral_books[12];

// Scale factor band edges in spectral lines at 48 kHz.
constexpr uint16_t aac_bands_480_48k[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,
                                          48,  52,  56,  64,  72,  80,  88,  96,  108, 120, 132, 144,
                                          156, 172, 188, 212, 240, 272, 304, 336, 368, 400, 432, 480};
constexpr uint16_t aac_bands_512_48k[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,
                                          52,  56,  60,  68,  76,  84,  92,  100, 112, 124, 136, 148, 164,
                                          184, 208, 236, 268, 300, 332, 364, 396, 428, 460, 512};
