// The parameter catalogue and the binary blob: records of a big-endian id,
// a big-endian length and the value.

#include "codecs/generic/codec_config.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

// The stringised enumerator becomes the catalogue name, so renaming an enumerator also changes the
// text that codec_config_parse_ascii accepts. P(CODEC_P_AAC_SBR, BOOL) yields the id, the string
// "CODEC_P_AAC_SBR" and CODEC_PARAM_BOOL.
#define P(id, type) {id, #id, CODEC_PARAM_##type}
// Both parsers take a parameter's type from here. The size is repeated in the header and must
// change with it when a row is added. A size larger than the number of rows would leave zeroed
// rows whose null name reaches strcmp in codec_config_param_by_name.
const config_param_info_t config_param_list[35] = {
    P(CODEC_P_NONE, UINT32),
    P(CODEC_P_PAYLOAD_TYPE, UINT32),
    P(CODEC_P_AUDIO_SAMPLE_RATE, UINT32),
    P(CODEC_P_AUDIO_FRAME_SIZE, UINT32),
    P(CODEC_P_AUDIO_BITRATE, UINT32),
    P(CODEC_P_VIDEO_MAX_BITRATE, UINT32),
    P(CODEC_P_VIDEO_RTCP_PLI, BOOL),
    P(CODEC_P_VIDEO_IMAGE_SIZE, IMAGE_SIZE),
    P(CODEC_P_VIDEO_LOW_MOTION, BOOL),
    P(CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, IMAGE_SIZE),
    P(CODEC_P_VIDEO_RTCP_LYNC_VSR, BOOL),
    P(CODEC_P_H261_TEMPORAL_SPACIAL_TRADEOFF_CAPABILITY, BOOL),
    P(CODEC_P_H261_STILL_IMAGE_TRANSMISSION, BOOL),
    P(CODEC_P_H261_QCIF_MPI, UINT32),
    P(CODEC_P_H261_CIF_MPI, UINT32),
    P(CODEC_P_H263_PACKETISATION, UINT32),
    P(CODEC_P_H263_TS_TRADEOFF, BOOL),
    P(CODEC_P_H264_PROFILE, UINT32),
    P(CODEC_P_H264_LEVEL, UINT32),
    P(CODEC_P_H264_SUPPORTS_NON_INTERLEAVED_PKTS, BOOL),
    P(CODEC_P_H264_SUPPORTS_INTERLEAVED_PKTS, BOOL),
    P(CODEC_P_H264_MAX_FRAME_SIZE_IN_MACROBLOCKS, UINT32),
    P(CODEC_P_H264_MAX_MACROBLOCK_RATE, UINT32),
    P(CODEC_P_H264_MAX_DECODED_PICTURE_BUFFER_SIZE, UINT32),
    P(CODEC_P_H264_LYNC_STREAM_PRIORITY_ID, UINT32),
    P(CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID, UINT32),
    P(CODEC_P_H264_LYNC_PEER_STREAM, IMAGE_SIZE),
    P(CODEC_P_AAC_STREAM_MUX_CONFIG, BYTES),
    P(CODEC_P_AAC_SBR, BOOL),
    P(CODEC_P_DATA_MAX_BITRATE, UINT32),
    P(CODEC_P_H224_TYPE, UINT32),
    P(CODEC_P_H224_H281_MAIN_CAM_CAP, UINT32),
    P(CODEC_P_QZV_MAX_REFERENCE_FRAMES, UINT32),
    P(CODEC_P_QZV_FEC_LEVEL, UINT32),
    P(CODEC_P_G7221_ENDIANNESS, UINT32),
};
#undef P

namespace {

// A linear scan that returns a pointer into the static table, or null. Id 0 is found as well,
// because CODEC_P_NONE has a row of its own.
const config_param_info_t *lookup(uint32_t id) {
  for (const auto &info : config_param_list)
    if (info.id == id) return &info;
  return nullptr;
}

// Each byte is widened before its shift, since a promoted signed int would put a top byte of 0x80
// or more into the sign bit. Reading bytewise also needs no alignment: 00 00 01 00 gives 0x100.
uint32_t read_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void write_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Needs param->type set and length readable bytes at value. It fills only the value;
// codec_config_parse stores the length once this has succeeded.
error_code parse_value(codec_param_t *param, const uint8_t *value, uint32_t length) {
  switch (param->type) {
    case CODEC_PARAM_UINT32:
      if (length != 4) return ERROR_UNKNOWN;
      param->value.u32 = read_be32(value);
      return ERROR_SUCCESS;
    case CODEC_PARAM_BOOL: {
      if (length != 4) return ERROR_UNKNOWN;
      uint32_t v = read_be32(value);
      // Tested before the narrowing cast, which would otherwise turn 256 into false.
      if (v > 1) return ERROR_UNKNOWN;
      param->value.boolean = static_cast<uint8_t>(v);
      return ERROR_SUCCESS;
    }
    case CODEC_PARAM_BYTES:
      // The limit is the size of the array inside the union. A zero length is accepted and copies
      // nothing.
      if (length > CODEC_PARAM_MAX_BYTES) return ERROR_OUT_OF_MEMORY;
      memcpy(param->value.bytes, value, length);
      return ERROR_SUCCESS;
    case CODEC_PARAM_IMAGE_SIZE:
      // Three big-endian words in a fixed order: size, frame rate, bit rate.
      if (length != 12) return ERROR_UNKNOWN;
      param->value.image_size.size = read_be32(value);
      param->value.image_size.frame_rate = read_be32(value + 4);
      param->value.image_size.bit_rate = read_be32(value + 8);
      return ERROR_SUCCESS;
    default:
      return ERROR_UNKNOWN;
  }
}

// Writes one record at out; capacity is what is left of the buffer.
error_code write_record(const codec_param_t *param, uint8_t *out, size_t capacity,
                        size_t *written) {
  // The length is settled first, so that the capacity test comes before any byte is written.
  uint32_t length;
  switch (param->type) {
    case CODEC_PARAM_UINT32:
    // A boolean is held in one byte but takes a full word in the blob, as parse_value expects.
    case CODEC_PARAM_BOOL:
      length = 4;
      break;
    case CODEC_PARAM_IMAGE_SIZE:
      length = 12;
      break;
    case CODEC_PARAM_BYTES:
      // Only this type uses the stored length, so it is checked before it sizes the copy out of
      // the 16-byte array.
      if (param->length > CODEC_PARAM_MAX_BYTES) return ERROR_INVALID_ARGUMENT;
      length = static_cast<uint32_t>(param->length);
      break;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
  // Eight bytes of header plus the value: a UINT32 needs 12, so with 11 left the call fails and
  // out is untouched.
  if (capacity < 8u + length) return ERROR_OUT_OF_MEMORY;
  write_be32(out, param->id);
  write_be32(out + 4, length);
  switch (param->type) {
    case CODEC_PARAM_UINT32:
      write_be32(out + 8, param->value.u32);
      break;
    case CODEC_PARAM_BOOL:
      // Any nonzero value becomes 1, because parse_value refuses a word above 1.
      write_be32(out + 8, param->value.boolean ? 1 : 0);
      break;
    case CODEC_PARAM_IMAGE_SIZE:
      write_be32(out + 8, param->value.image_size.size);
      write_be32(out + 12, param->value.image_size.frame_rate);
      write_be32(out + 16, param->value.image_size.bit_rate);
      break;
    // Only CODEC_PARAM_BYTES arrives here; the first switch has already returned for unknown
    // types.
    default:
      memcpy(out + 8, param->value.bytes, length);
      break;
  }
  *written = 8u + length;
  return ERROR_SUCCESS;
}

}  // namespace

// Does not return null, so callers can hand the result straight to a %s format.
const char *codec_config_param_name(uint32_t id) {
  const config_param_info_t *info = lookup(id);
  return info != nullptr ? info->name : "invalid";
}

const config_param_info_t *codec_config_param_by_name(const char *name) {
  for (const auto &info : config_param_list)
    if (strcmp(info.name, name) == 0) return &info;
  return nullptr;
}

// Clears the set, then reads records until the blob ends or 64 slots are full. A record with an
// unknown id or a bad value is skipped and reading goes on, so a failed call can still leave good
// parameters: id 0x123 followed by a valid 0x100 gives ERROR_SYNTAX with count 1. The last such
// error is the one returned. An empty blob succeeds with count 0.
error_code codec_config_parse(codec_config_t *config, const uint8_t *blob, size_t length) {
  memset(config, 0, sizeof(*config));
  error_code result = ERROR_SUCCESS;
  size_t offset = 0;
  uint32_t slot = 0;
  while (offset < length && slot < CODEC_CONFIG_MAX_PARAMS) {
    size_t left = length - offset;
    // A header is two words. Stopping here leaves offset short of length, so the trailing data
    // warning below is logged too.
    if (left < 8) {
      QZ_WARN(DEBUG_GENERIC, "Config buffer truncated: %d bytes not enough for type+length of config.",
              static_cast<int>(left));
      result = ERROR_UNKNOWN;
      break;
    }
    codec_param_t *param = &config->params[slot];
    uint32_t id = read_be32(blob + offset);
    uint32_t value_length = read_be32(blob + offset + 4);
    offset += 8;
    left -= 8;
    // Compared with what is left, never summed: a huge length cannot wrap.
    if (value_length > left) {
      QZ_WARN(DEBUG_GENERIC,
              "Config buffer truncated: not enough data left in buffer (%d bytes) for object of "
              "length %d.",
              static_cast<int>(left), static_cast<int>(value_length));
      result = ERROR_UNKNOWN;
      break;
    }
    const config_param_info_t *info = lookup(id);
    if (info == nullptr) {
      QZ_WARN(DEBUG_GENERIC, "Config buffer parse error: unknown parameter id %d.", static_cast<int>(id));
      // No break here: the value's length is known to fit, so the end of the loop can step over it
      // to the next record.
      result = ERROR_SYNTAX;
    } else {
      *param = codec_param_t{};
      param->id = id;
      param->type = info->type;
      error_code rc = parse_value(param, blob + offset, value_length);
      if (rc == ERROR_SUCCESS) {
        param->length = value_length;
        // The slot advances only on success, so a rejected record's place is reused and the used
        // slots stay contiguous.
        slot++;
      } else {
        QZ_WARN(DEBUG_GENERIC, "Config buffer parse error: error %d parsing parameter %s (%d)",
                static_cast<int>(rc), info->name, static_cast<int>(id));
        result = rc;
      }
    }
    // Wipes the id and type that a failed record left behind. Once the last slot is filled there
    // is none left to wipe.
    if (slot < CODEC_CONFIG_MAX_PARAMS) config->params[slot] = codec_param_t{};
    offset += value_length;
  }
  config->count = slot;
  // Bytes remain when the slots ran out or a break left some unread. With 65 records of 12 bytes,
  // the last 12 are trailing. An earlier error is kept in preference to ERROR_UNKNOWN.
  if (offset < length) {
    QZ_WARN(DEBUG_GENERIC, "Config buffer parse error: trailing data (%d bytes).",
            static_cast<int>(length - offset));
    return result != ERROR_SUCCESS ? result : ERROR_UNKNOWN;
  }
  return result;
}

// On entry *size is the capacity of buffer, and on success the bytes used. A failure leaves *size
// as it was, although earlier records may already be in buffer. An empty set succeeds with size 0.
error_code codec_config_blob(const codec_config_t *config, uint8_t *buffer, size_t *size) {
  size_t used = 0;
  uint64_t count = codec_config_used_count(config);
  for (uint64_t i = 0; i < count; i++) {
    size_t written = 0;
    // The subtraction cannot wrap, since write_record refuses a record larger than the capacity it
    // is given.
    error_code rc = write_record(&config->params[i], buffer + used, *size - used, &written);
    if (rc != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_GENERIC, "Config blob error: error %s for parameter %s", debug_error_string(rc),
              codec_config_param_name(config->params[i].id));
      return rc;
    }
    used += written;
  }
  *size = used;
  return ERROR_SUCCESS;
}
