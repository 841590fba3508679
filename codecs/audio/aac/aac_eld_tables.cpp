/*
 * Selects the measured tables for a frame length of 480 or 512 and hands out pointers to them, so
 * callers share the tables and have nothing to free.
 */
#include "codecs/audio/aac/aac_eld_filterbank.h"
#include "codecs/audio/aac/aac_eld_window.h"

bool aac_eld_analysis_of(uint32_t frame_length, aac_eld_analysis_t *analysis) {
  // Tested before the first write, so a refused length leaves the caller's struct untouched.
  if (frame_length != 480 && frame_length != 512) return false;
  analysis->frame_length = frame_length;
  analysis->weight = frame_length == 480 ? aac_eld_analysis_480 : aac_eld_analysis_512;
  analysis->index = frame_length == 480 ? aac_eld_analysis_index_480 : aac_eld_analysis_index_512;
  return true;
}

const float *aac_eld_synthesis_window(uint32_t frame_length) {
  return frame_length == 480 ? aac_eld_synthesis_480 : frame_length == 512 ? aac_eld_synthesis_512 : nullptr;
}

uint32_t aac_eld_delay(uint32_t frame_length) { return frame_length == 480 ? aac_eld_delay_480 : aac_eld_delay_512; }
