/*
 * Converts one 10 ms block per call in three filter stages that share `scratch` and keep their
 * history in `state`, so a stream's blocks must come in order with the same record.
 */
#include "base/audio/webrtc/signal_processing/qz_resample_24khz.h"

#include <cstring>

void quorvane__WebRtcSpl_Resample8khzTo24khz(const int16_t *in, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                                             int32_t *scratch) {
  // 8 -> 16 kHz into words 16..175
  WebRtcSpl_UpBy2ShortToInt(in, 80, scratch + 16, state->S_16_32);
  // 16 -> 12 kHz: the filter's history sits just before the new words
  memcpy(scratch + 8, state->S_32_24, 8 * sizeof(int32_t));
  // Words 168..175, the last 8 of the 160 new ones, replace the history only after the old one was
  // copied out.
  memcpy(state->S_32_24, scratch + 168, 8 * sizeof(int32_t));
  WebRtcSpl_Resample32khzTo24khz(scratch + 8, scratch, 40);
  // 12 -> 24 kHz
  WebRtcSpl_UpBy2IntToShort(scratch, 120, out, state->S_24_48);
}

void quorvane__WebRtcSpl_Resample24khzTo8khz(const int16_t *in, int16_t *out, WebRtcSpl_State48khzTo16khz *state,
                                             int32_t *scratch) {
  // low-pass at 24 kHz into words 16..255
  WebRtcSpl_LPBy2ShortToInt(in, 240, scratch + 16, state->S_48_48);
  // 24 -> 16 kHz
  memcpy(scratch + 8, state->S_48_32, 8 * sizeof(int32_t));
  memcpy(state->S_48_32, scratch + 248, 8 * sizeof(int32_t));
  // 80 groups of 3 words give 2 each, so 240 become 160.
  WebRtcSpl_Resample48khzTo32khz(scratch + 8, scratch, 80);
  // 16 -> 8 kHz
  WebRtcSpl_DownBy2IntToShort(scratch, 160, out, state->S_32_16);
}
