/*
 * Turns a stream configuration record into bytes, either as a bare AudioSpecificConfig packed here
 * field by field, or as a StreamMuxConfig whose exact bit count comes from parsing the written
 * bytes back.
 */
#include "codecs/audio/aac/aac_config.h"

#include "codecs/audio/aac/aac_bits.h"

error_code aac_audio_specific_config(const stream_mux_config_t *record, uint8_t *output, size_t capacity,
                                     size_t *length) {
  // Index 13 means no table entry matched; the explicit-rate escape is not used, so such rates are
  // refused.
  uint32_t index = 0;
  while (index < 13 && aac_sampling_frequency_of_index(index) != record->sampling_frequency) index++;
  if (index == 13) return ERROR_INVALID_ARGUMENT;
  if (record->frame_length != 480 && record->frame_length != 512) return ERROR_INVALID_ARGUMENT;
  aac_bit_writer w{output, capacity, 0, false};
  if (record->audio_object_type == 23) {
    w.put(23, 5);
  } else if (record->audio_object_type == 39) {
    // Five bits hold types up to 30; 31 escapes to six more, so 39 becomes 11111 000111.
    w.put(31, 5);
    w.put(39 - 32, 6);
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  w.put(index, 4);
  w.put(1, 4);  // mono
  w.put(record->frame_length == 480 ? 1 : 0, 1);
  if (record->audio_object_type == 23) {
    w.put(0, 1);  // dependsOnCoreCoder
    // Must be 1 for LD, since it announces the three resilience flags and extensionFlag3.
    w.put(1, 1);  // extensionFlag
  }
  w.put(record->section_data_resilience ? 1 : 0, 1);
  w.put(record->scale_factor_data_resilience ? 1 : 0, 1);
  w.put(record->spectral_data_resilience ? 1 : 0, 1);
  if (record->audio_object_type == 23) {
    w.put(0, 1);  // extensionFlag3
  } else {
    // Low-delay SBR is never passed on: its header is not carried here.
    w.put(record->ld_sbr_present ? 1 : 0, 1);
    w.put(0, 4);  // ELDEXT_TERM
  }
  w.put(0, 2);  // epConfig
  // LD's 22 bits pad to 3 bytes, ELD's 30 to 4.
  w.align();
  if (w.overrun) return ERROR_OUT_OF_MEMORY;
  *length = w.bytes();
  return ERROR_SUCCESS;
}

error_code aac_stream_mux_config_bits(const stream_mux_config_t *record, uint8_t *output, size_t capacity,
                                      size_t *length, size_t *bits) {
  error_code rc = aac_write_stream_mux_config(record, output, capacity, length);
  if (rc != ERROR_SUCCESS) return rc;
  // Only the bit count is wanted; the reparsed record is dropped.
  stream_mux_config_t again;
  return aac_parse_stream_mux_config_at(output, *length, 0, &again, bits);
}
