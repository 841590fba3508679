/*
 * Neither call does real work: the SEI read reports success without looking at its input, and the
 * feedback call sets the length to 0 and returns the code it was given.
 */
#include "codecs/video/h264/h264_standins.h"

error_code h264_read_sei_rbsp(h264_bits_t *, h264_decode_context_t *) { return ERROR_SUCCESS; }

error_code h264_decoder_post_frame_rtcp(h264_decode_context_t *, error_code code, uint8_t *,
                                        int *length) {
  *length = 0;
  return code;
}
