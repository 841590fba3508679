// Writing a StreamMuxConfig in the normalised form, into a work area that
// is copied out only when the whole of it fits.

#include <cstring>

#include "codecs/audio/generic/stream_mux_config.h"
#include "codecs/generic/bitstream/bitstream.h"

namespace {

constexpr size_t WORK_BYTES = 64;

// Appends a field of n bits; false when the value needs more, so that a
// record the syntax cannot carry is refused instead of cut.
struct smc_writer {
  bitstream_t *bits;
  bool ok = true;
  void put(uint32_t value, int32_t n) {
    if (n < 32 && value >> n != 0) {
      ok = false;
      return;
    }
    bitstream_write_bits(bits, value, n);
  }
  void flag(uint8_t value) { bitstream_write_bits(bits, value != 0 ? 1 : 0, 1); }
};

int32_t index_of_frequency(uint32_t hz) {
  for (uint32_t i = 0; i < 13; i++)
    if (aac_sampling_frequency_of_index(i) == hz) return static_cast<int32_t>(i);
  return -1;
}

void write_eld_specific(smc_writer &w, const stream_mux_config_t *c) {
  w.flag(c->frame_length == 480);
  w.flag(c->section_data_resilience);
  w.flag(c->scale_factor_data_resilience);
  w.flag(c->spectral_data_resilience);
  w.flag(c->ld_sbr_present);
  if (c->ld_sbr_present) {
    w.flag(c->ld_sbr_sampling_rate);
    w.flag(c->ld_sbr_crc);
    w.put(c->amp_res, 1);
    w.put(c->start_freq, 4);
    w.put(c->stop_freq, 4);
    w.put(c->xover_band, 3);
    w.put(0, 2);
    w.flag(c->header_extra_1);
    w.flag(c->header_extra_2);
    if (c->header_extra_1) {
      w.put(c->freq_scale, 2);
      w.put(c->alter_scale, 1);
      w.put(c->noise_bands, 2);
    }
    if (c->header_extra_2) {
      w.put(c->limiter_bands, 2);
      w.put(c->limiter_gains, 2);
      w.put(c->interpol_freq, 1);
      w.put(c->smoothing_mode, 1);
    }
  }
  w.put(0, 4);  // ELDEXT_TERM
}

void write_ga_specific(smc_writer &w, const stream_mux_config_t *c) {
  w.flag(c->frame_length == 480);
  w.put(0, 1);  // dependsOnCoreCoder
  w.put(1, 1);  // extensionFlag
  w.flag(c->section_data_resilience);
  w.flag(c->scale_factor_data_resilience);
  w.flag(c->spectral_data_resilience);
  w.put(0, 1);  // extensionFlag3
}

}  // namespace

error_code aac_write_stream_mux_config(const stream_mux_config_t *record, uint8_t *output, size_t capacity,
                                       size_t *length) {
  const int32_t index = index_of_frequency(record->sampling_frequency);
  if ((record->audio_object_type != 23 && record->audio_object_type != 39) || index < 0 ||
      (record->frame_length != 480 && record->frame_length != 512) || record->frames_per_packet < 1 ||
      record->frames_per_packet > 64 || record->frame_length_type > 1)
    return ERROR_INVALID_ARGUMENT;

  // Room for the flush of the last partly filled word.
  alignas(4) uint8_t work[WORK_BYTES + 4] = {};
  bitstream_t bits;
  bitstream_from_mem(&bits, work, sizeof work);
  bitstream_reset(&bits);
  smc_writer w{&bits};
  w.put(0, 1);  // audioMuxVersion
  w.flag(record->all_streams_same_time_framing);
  w.put(record->frames_per_packet - 1, 6);
  w.put(0, 4);  // numProgram
  w.put(0, 3);  // numLayer
  if (record->audio_object_type <= 30) {
    w.put(record->audio_object_type, 5);
  } else {
    w.put(31, 5);
    w.put(record->audio_object_type - 32, 6);
  }
  w.put(static_cast<uint32_t>(index), 4);
  w.put(1, 4);  // channelConfiguration
  if (record->audio_object_type == 39)
    write_eld_specific(w, record);
  else
    write_ga_specific(w, record);
  w.put(0, 2);  // epConfig
  w.put(record->frame_length_type, 3);
  if (record->frame_length_type == 1)
    w.put(record->frame_length_bits, 9);
  else
    w.put(record->buffer_fullness, 8);
  w.put(0, 1);  // otherDataPresent
  w.put(0, 1);  // crcCheckPresent
  bitstream_write_byte_align(&bits);
  if (!w.ok) return ERROR_INVALID_ARGUMENT;
  bitstream_flush(&bits);
  const size_t size = static_cast<size_t>(bitstream_bits_written(&bits) / 8);
  *length = size;
  if (capacity < size) return ERROR_OVERFLOW;
  memcpy(output, work, size);
  return ERROR_SUCCESS;
}
