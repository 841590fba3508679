#pragma once
// ITU-T G.711 logarithmic PCM: A-law on the 13 most significant bits of a
// sample, mu-law on the 14 most significant, one code byte per sample. The
// conversions are stateless; the plug-ins "g711a" (id 2) and "g711u" (id 3)
// register with the audio codec registry at start-up.

#include <cstddef>
#include <cstdint>

void alaw_encode(const int16_t *samples, uint8_t *codes, size_t count);
void ulaw_encode(const int16_t *samples, uint8_t *codes, size_t count);
void alaw_decode(const uint8_t *codes, int16_t *samples, size_t count);
void ulaw_decode(const uint8_t *codes, int16_t *samples, size_t count);

// One sample or code, by the formulas the tables are built from.
uint8_t g711_alaw_encode_sample(int16_t sample);
uint8_t g711_ulaw_encode_sample(int16_t sample);
int16_t g711_alaw_decode_code(uint8_t code);
int16_t g711_ulaw_decode_code(uint8_t code);
