// Reading a StreamMuxConfig. The fields are checked against the bits left
// before they are read as the syntax is walked; a field that still runs
// past the end reads as zeros and the final check calls it too short.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/audio/generic/stream_mux_config.h"
#include "codecs/generic/bitstream/bitstream.h"

namespace {

constexpr uint32_t FREQUENCIES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

// A bit cursor over caller memory that the shared bit reader may not run
// past: each read goes through a small zero-padded copy of the bytes under
// the cursor, so bits beyond the input read as 0 and nothing outside it is
// touched.
struct smc_reader {
  const uint8_t *data;
  size_t length;
  uint64_t position;  // in bits

  // Bits left, negative once a read ran past the end.
  int64_t remaining() const { return static_cast<int64_t>(8 * length) - static_cast<int64_t>(position); }

  uint32_t read(uint32_t n) {
    alignas(4) uint8_t window[16] = {};
    const uint64_t at = position / 8;
    if (at < length) memcpy(window, data + at, length - at < 8 ? length - at : 8);
    bitstream_t bits;
    bitstream_from_mem(&bits, window, sizeof window);
    if (position % 8 != 0) bitstream_read_bits_nz(&bits, static_cast<uint32_t>(position % 8));
    position += n;
    return bitstream_read_bits_nz(&bits, n);
  }
  bool flag() { return read(1) != 0; }
};

error_code too_short() {
  QZ_WARN(DEBUG_AUDIO, "Stream mux config invalid: too short");
  return ERROR_SYNTAX;
}

#define NEED_MORE_THAN(reader, bits) \
  do {                               \
    if ((reader).remaining() <= (bits)) return too_short(); \
  } while (0)

error_code read_ga_specific(smc_reader &r, stream_mux_config_t *c) {
  c->frame_length = r.flag() ? 480 : 512;
  const uint32_t depends_on_core_coder = r.read(1);
  if (depends_on_core_coder != 0) {
    QZ_WARN(DEBUG_AUDIO, "DependsOnCoreCoder=%d not supported", static_cast<int>(depends_on_core_coder));
    return ERROR_NOT_SUPPORTED;
  }
  if (r.flag()) {  // extensionFlag
    NEED_MORE_THAN(r, 2);
    c->section_data_resilience = r.flag();
    c->scale_factor_data_resilience = r.flag();
    c->spectral_data_resilience = r.flag();
    NEED_MORE_THAN(r, 0);
    if (r.flag()) {
      QZ_WARN(DEBUG_AUDIO, "extensionFlag3 must be 0");
      return ERROR_SYNTAX;
    }
  }
  return ERROR_SUCCESS;
}

error_code read_eld_specific(smc_reader &r, stream_mux_config_t *c) {
  NEED_MORE_THAN(r, 4);
  c->frame_length = r.flag() ? 480 : 512;
  c->section_data_resilience = r.flag();
  c->scale_factor_data_resilience = r.flag();
  c->spectral_data_resilience = r.flag();
  c->ld_sbr_present = r.flag();
  if (c->ld_sbr_present) {
    NEED_MORE_THAN(r, 1);
    c->ld_sbr_sampling_rate = r.flag();
    c->ld_sbr_crc = r.flag();
    NEED_MORE_THAN(r, 15);
    c->amp_res = r.read(1);
    c->start_freq = r.read(4);
    c->stop_freq = r.read(4);
    c->xover_band = r.read(3);
    r.read(2);  // reserved
    c->header_extra_1 = r.flag();
    c->header_extra_2 = r.flag();
    if (c->header_extra_1) {
      NEED_MORE_THAN(r, 4);
      c->freq_scale = r.read(2);
      c->alter_scale = r.read(1);
      c->noise_bands = r.read(2);
    }
    if (c->header_extra_2) {
      NEED_MORE_THAN(r, 5);
      c->limiter_bands = r.read(2);
      c->limiter_gains = r.read(2);
      c->interpol_freq = r.read(1);
      c->smoothing_mode = r.read(1);
    }
  }
  for (;;) {
    if (r.remaining() < 4) return too_short();
    if (r.read(4) == 0) break;  // ELDEXT_TERM
    NEED_MORE_THAN(r, 3);
    uint32_t bytes = r.read(4);
    if (bytes == 15) {
      NEED_MORE_THAN(r, 7);
      const uint32_t add = r.read(8);
      bytes += add;
      if (add == 255) {
        NEED_MORE_THAN(r, 15);
        bytes += r.read(16);
      }
    }
    for (uint32_t i = 0; i < bytes; i++) {
      NEED_MORE_THAN(r, 7);
      if (r.read(8) != 0) {
        QZ_WARN(DEBUG_AUDIO, "Extension bytes not supported");
        return ERROR_NOT_SUPPORTED;
      }
    }
  }
  return ERROR_SUCCESS;
}

error_code read_layer(smc_reader &r, stream_mux_config_t *c) {
  NEED_MORE_THAN(r, 15);
  uint32_t type = r.read(5);
  if (type == 31) type = 32 + r.read(6);
  if (type != 23 && type != 39) {
    QZ_WARN(DEBUG_AUDIO, "AudioObjectType=%d not supported", static_cast<int>(type));
    return ERROR_NOT_SUPPORTED;
  }
  c->audio_object_type = type;
  const uint32_t index = r.read(4);
  if (index >= 13) {
    QZ_WARN(DEBUG_AUDIO, "Invalid samplingFrequencyIndex=0x%x specified", index);
    return ERROR_SYNTAX;
  }
  c->sampling_frequency = FREQUENCIES[index];
  const uint32_t channels = r.read(4);
  if (channels != 1) {
    QZ_WARN(DEBUG_AUDIO, "channelConfiguration=%d not supported", static_cast<int>(channels));
    return ERROR_NOT_SUPPORTED;
  }
  error_code rc = type == 23 ? read_ga_specific(r, c) : read_eld_specific(r, c);
  if (rc != ERROR_SUCCESS) return rc;
  const uint32_t ep_config = r.read(2);
  if (ep_config != 0) {
    QZ_WARN(DEBUG_AUDIO, "epConfig=%d not supported", static_cast<int>(ep_config));
    return ERROR_NOT_SUPPORTED;
  }
  NEED_MORE_THAN(r, 2);
  c->frame_length_type = r.read(3);
  if (c->frame_length_type == 0) {
    c->buffer_fullness = r.read(8);
    // coreFrameOffset follows only for object types 6, 8, 20 and 24.
  } else if (c->frame_length_type == 1) {
    NEED_MORE_THAN(r, 8);
    c->frame_length_bits = r.read(9);
  } else {
    QZ_WARN(DEBUG_AUDIO, "frameLengthType=%d not supported", static_cast<int>(c->frame_length_type));
    return ERROR_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t aac_sampling_frequency_of_index(uint32_t index) { return index < 13 ? FREQUENCIES[index] : 0; }

error_code aac_parse_stream_mux_config(const uint8_t *data, size_t length, stream_mux_config_t *record) {
  size_t bits = 0;
  return aac_parse_stream_mux_config_at(data, length, 0, record, &bits);
}

error_code aac_parse_stream_mux_config_at(const uint8_t *data, size_t length, size_t bit_offset,
                                          stream_mux_config_t *record, size_t *bits_read) {
  memset(record, 0, sizeof(*record));
  smc_reader r{data, length, bit_offset};
  NEED_MORE_THAN(r, 1);
  if (r.flag()) {
    r.read(1);  // audioMuxVersionA
    QZ_WARN(DEBUG_AUDIO, "audioMuxVersion=1 not supported");
    return ERROR_NOT_SUPPORTED;
  }
  NEED_MORE_THAN(r, 10);
  record->all_streams_same_time_framing = r.flag();
  record->frames_per_packet = r.read(6) + 1;
  const uint32_t programs = r.read(4) + 1;
  for (uint32_t program = 0; program < programs; program++) {
    NEED_MORE_THAN(r, 2);
    const uint32_t layers = r.read(3) + 1;
    for (uint32_t layer = 0; layer < layers; layer++) {
      if (program > 0 || layer > 0) {
        QZ_WARN(DEBUG_AUDIO, "Only 1 layer and 1 program supported.");
        return ERROR_NOT_SUPPORTED;
      }
      error_code rc = read_layer(r, record);
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  NEED_MORE_THAN(r, 0);
  if (r.flag()) {  // otherDataPresent
    bool escape = true;
    while (escape) {
      NEED_MORE_THAN(r, 8);
      escape = r.flag();
      r.read(8);  // otherDataLenTmp
    }
  }
  NEED_MORE_THAN(r, 0);
  if (r.flag()) {  // crcCheckPresent
    NEED_MORE_THAN(r, 7);
    r.read(8);
  }
  if (r.remaining() < 0) return too_short();
  *bits_read = static_cast<size_t>(r.position - bit_offset);
  return ERROR_SUCCESS;
}

bool aac_smc_is_aac_eld_sbr(const stream_mux_config_t *record) {
  return record->audio_object_type == 39 && record->ld_sbr_present;
}
