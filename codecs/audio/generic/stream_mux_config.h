#pragma once
// The LATM StreamMuxConfig (ISO/IEC 14496-3, audioMuxVersion 0) of the AAC
// codecs: one program, one layer, mono AAC-LD (object type 23) or AAC-ELD
// (39). The reader accepts exactly that subset and logs why it refuses the
// rest; the writer produces it in a normalised form (AAC-LD always with
// its resilience flags, no ELD extensions, no other data, no CRC).

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct stream_mux_config_t {
  uint32_t audio_object_type;  // 23 or 39
  uint32_t frames_per_packet;  // numSubFrames + 1
  uint32_t sampling_frequency;  // Hz
  uint32_t frame_length;        // 480 or 512 samples
  uint8_t all_streams_same_time_framing;
  uint32_t frame_length_type;
  uint32_t buffer_fullness;    // frame length type 0
  uint32_t frame_length_bits;  // frame length type 1, 9 bits
  uint8_t section_data_resilience;
  uint8_t scale_factor_data_resilience;
  uint8_t spectral_data_resilience;
  uint8_t ld_sbr_present;
  uint8_t ld_sbr_sampling_rate;
  uint8_t ld_sbr_crc;
  uint32_t amp_res;
  uint32_t start_freq;
  uint32_t stop_freq;
  uint32_t xover_band;
  uint8_t header_extra_1;
  uint32_t freq_scale;
  uint32_t alter_scale;
  uint32_t noise_bands;
  uint8_t header_extra_2;
  uint32_t limiter_bands;
  uint32_t limiter_gains;
  uint32_t interpol_freq;
  uint32_t smoothing_mode;
};

// 0 with the record filled; 13 ("Syntax error") or 3 ("Operation not
// supported") with one log line otherwise, the record perhaps partly
// filled. Never reads beyond `length` bytes.
error_code aac_parse_stream_mux_config(const uint8_t *data, size_t length, stream_mux_config_t *record);

// The same for a StreamMuxConfig that starts `bit_offset` bits into `data`
// and runs straight on into other fields (in-band in an AudioMuxElement):
// `bits_read` receives the bits it took.
error_code aac_parse_stream_mux_config_at(const uint8_t *data, size_t length, size_t bit_offset,
                                          stream_mux_config_t *record, size_t *bits_read);

// `length` receives the size (also when it does not fit); 33 when
// `capacity` is smaller, 2 for a record the subset cannot express; nothing
// is copied on failure.
error_code aac_write_stream_mux_config(const stream_mux_config_t *record, uint8_t *output, size_t capacity,
                                       size_t *length);

bool aac_smc_is_aac_eld_sbr(const stream_mux_config_t *record);

// Hz of a samplingFrequencyIndex below 13, or 0.
uint32_t aac_sampling_frequency_of_index(uint32_t index);
