#pragma once
// Our AAC-LD and AAC-ELD encoder core: one mono access unit (ER syntax; LD
// with one long window of the sine shape, ELD with its low-delay filter
// bank) per 480 or 512 samples. The spectrum is quantised at one frame
// step, the finest that fits the frame's share of the bit rate, each band
// with large values a few scale factor steps finer where its distortion
// and bits weigh least; bands above the bit rate's audio bandwidth and
// bands quieter than the step are not sent, nor, in ELD, bands whose
// lines take away less distortion than their bits are worth.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/audio/aac/aac_eld_filterbank.h"

constexpr uint32_t AAC_CODER_MAX_FRAME = 512;
constexpr uint32_t AAC_CODER_MAX_BANDS = 40;

struct aac_coder_t {
  uint32_t object_type;   // 23 or 39
  uint32_t frame_length;  // 480 or 512
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t top_line;  // first spectral line not coded
  const uint16_t *bands;
  uint32_t band_count;
  const float *dct;  // frame_length x frame_length DCT-IV kernel, shared
  int32_t reservoir;  // bits saved by earlier frames
  int32_t last_sf;    // the last frame's scale factor before its bands' own
  float window[2 * AAC_CODER_MAX_FRAME];  // LD
  aac_eld_analysis_t eld;                 // ELD
  // The input of the filter bank's span: LD's last frame, ELD's last three
  // frames, then room for the current one.
  float span[4 * AAC_CODER_MAX_FRAME];
  float spectrum[AAC_CODER_MAX_FRAME];
  float magnitude[AAC_CODER_MAX_FRAME];  // |spectrum| ^ 3/4
  float band_energy[AAC_CODER_MAX_BANDS];
  int32_t quantised[AAC_CODER_MAX_FRAME];
};

// 2 for a frame length other than 480 or 512, a rate other than 48000, or
// an object type other than 23 and 39. `bandwidth` in Hz; 0 lets it grow
// with the bit rate.
error_code aac_coder_init(aac_coder_t *coder, uint32_t object_type, uint32_t frame_length, uint32_t sample_rate,
                          uint32_t bit_rate, uint32_t bandwidth = 0);

// Codes `frame_length` samples into one byte-aligned access unit; 4 when
// `capacity` cannot hold it.
error_code aac_coder_encode(aac_coder_t *coder, const int16_t *samples, uint8_t *output, size_t capacity,
                            size_t *length);
