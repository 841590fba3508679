/*
 * Copies a unit with one zero bit inserted after its first four bits, then zero padding; input and
 * output must not overlap, since each output byte is written before its input byte is last read.
 */
#include "codecs/audio/aac/aac_er_pair.h"

#include <cstring>

error_code aac_er_mono_as_pair(const uint8_t *unit, size_t length, uint8_t *output, size_t capacity,
                               size_t *written) {
  if (length == 0) return ERROR_INVALID_ARGUMENT;
  if (capacity < length + AAC_ER_PAIR_EXTRA) return ERROR_OUT_OF_MEMORY;
  // The tag stays; from the fifth bit on everything moves one bit later.
  output[0] = static_cast<uint8_t>((unit[0] & 0xF0) | ((unit[0] & 0x0F) >> 1));
  for (size_t i = 1; i < length; i++) output[i] = static_cast<uint8_t>((unit[i - 1] << 7) | (unit[i] >> 1));
  output[length] = static_cast<uint8_t>(unit[length - 1] << 7);
  // With the seven low bits of the byte before, 31 zero bits follow.
  memset(output + length + 1, 0, AAC_ER_PAIR_EXTRA - 1);
  *written = length + AAC_ER_PAIR_EXTRA;
  return ERROR_SUCCESS;
}
