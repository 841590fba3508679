/*
 * Defines a set of codec parameters as a fixed array of typed values and declares the functions
 * that fill, print, compare and check it. A set is filled from a blob by codec_config_parse or
 * from text by codec_config_parse_ascii, and both look up the type of each value in
 * config_param_list. codec_config_blob and the print functions go the other way. Used parameters
 * sit at the front of the array and count tells how many there are, while an id of 0 marks a slot
 * that validation and printing pass over.
 */
#pragma once
// Codec parameters as negotiated in call signalling: the catalogue, the
// parsed set, its binary blob and its text form.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// These numbers are the ids stored in the blob, so changing one alters how existing blobs are
// read. A new id also needs a row in config_param_list, or the parsers report it as unknown.
enum CODEC_P_PARAM : uint32_t {
  CODEC_P_NONE = 0x000,
  CODEC_P_PAYLOAD_TYPE = 0x100,
  CODEC_P_AUDIO_SAMPLE_RATE = 0x200,
  CODEC_P_AUDIO_FRAME_SIZE = 0x201,
  CODEC_P_AUDIO_BITRATE = 0x202,
  CODEC_P_VIDEO_MAX_BITRATE = 0x300,
  CODEC_P_VIDEO_RTCP_PLI = 0x301,
  CODEC_P_VIDEO_IMAGE_SIZE = 0x302,
  CODEC_P_VIDEO_LOW_MOTION = 0x303,
  CODEC_P_VIDEO_ALLOC_IMAGE_SIZE = 0x304,
  CODEC_P_VIDEO_RTCP_LYNC_VSR = 0x305,
  CODEC_P_H261_TEMPORAL_SPACIAL_TRADEOFF_CAPABILITY = 0x400,
  CODEC_P_H261_STILL_IMAGE_TRANSMISSION = 0x401,
  CODEC_P_H261_QCIF_MPI = 0x402,
  CODEC_P_H261_CIF_MPI = 0x403,
  CODEC_P_H263_PACKETISATION = 0xA00,
  CODEC_P_H263_TS_TRADEOFF = 0xA01,
  CODEC_P_H264_PROFILE = 0x500,
  CODEC_P_H264_LEVEL = 0x501,
  CODEC_P_H264_SUPPORTS_NON_INTERLEAVED_PKTS = 0x502,
  CODEC_P_H264_SUPPORTS_INTERLEAVED_PKTS = 0x503,
  CODEC_P_H264_MAX_FRAME_SIZE_IN_MACROBLOCKS = 0x504,
  CODEC_P_H264_MAX_MACROBLOCK_RATE = 0x505,
  CODEC_P_H264_MAX_DECODED_PICTURE_BUFFER_SIZE = 0x506,
  CODEC_P_H264_LYNC_STREAM_PRIORITY_ID = 0x507,
  CODEC_P_H264_LYNC_PEER_STREAM_PRIORITY_ID = 0x508,
  CODEC_P_H264_LYNC_PEER_STREAM = 0x509,
  CODEC_P_AAC_STREAM_MUX_CONFIG = 0x600,
  CODEC_P_AAC_SBR = 0x601,
  CODEC_P_DATA_MAX_BITRATE = 0x700,
  CODEC_P_H224_TYPE = 0x800,
  CODEC_P_H224_H281_MAIN_CAM_CAP = 0x801,
  CODEC_P_QZV_MAX_REFERENCE_FRAMES = 0x900,
  CODEC_P_QZV_FEC_LEVEL = 0x901,
  CODEC_P_G7221_ENDIANNESS = 0xB00,
};

// Selects the member of the value union. It is not stored in the blob; the parser derives it from
// the id.
enum codec_param_type : uint32_t {
  CODEC_PARAM_UINT32 = 0,
  CODEC_PARAM_BOOL = 1,
  CODEC_PARAM_BYTES = 2,
  CODEC_PARAM_IMAGE_SIZE = 3,
};

// CODEC_CONFIG_TEXT_MAX sizes the text parser's work buffer, and the longest text accepted is 4094
// characters.
enum : uint32_t {
  CODEC_CONFIG_MAX_PARAMS = 64,
  CODEC_PARAM_MAX_BYTES = 16,
  CODEC_CONFIG_TEXT_MAX = 4096,
  // Printed as the word auto, while the blob carries it as an ordinary 32-bit number.
  CODEC_P_QZV_FEC_LEVEL_AUTO = 0xFFFFFFFFu,
};

struct codec_image_size_t {
  // 1280x720 is stored as 0x050002D0.
  uint32_t size;  // width << 16 | height
  uint32_t frame_rate;
  // Held in bit/s, whereas the text form shows whole kbit/s.
  uint32_t bit_rate;
};

struct codec_param_t {
  uint32_t id;
  uint32_t type;
  // Bytes used in value.bytes, at most 16. For the other types the parsers store the blob size, 4
  // or 12, and codec_config_blob ignores it.
  uint64_t length;
  union {
    uint32_t u32;
    uint8_t boolean;
    uint8_t bytes[CODEC_PARAM_MAX_BYTES];
    codec_image_size_t image_size;
  } value;
};

struct codec_config_t {
  codec_param_t params[CODEC_CONFIG_MAX_PARAMS];
  uint64_t count;
};

// Slots in use, never more than the set holds.
inline uint64_t codec_config_used_count(const codec_config_t *config) {
  // A count of 70 is treated as 64, which keeps loops over params inside the array.
  return config->count < uint64_t{CODEC_CONFIG_MAX_PARAMS} ? config->count
                                                           : uint64_t{CODEC_CONFIG_MAX_PARAMS};
}

// Zero entries in params are skipped by codec_config_validate, so a short initialiser with a
// zero-filled tail is enough.
struct codec_spec_t {
  uint32_t codec;
  uint32_t params[CODEC_CONFIG_MAX_PARAMS];
};

struct config_param_info_t {
  uint32_t id;
  const char *name;
  uint32_t type;
};
extern const config_param_info_t config_param_list[35];

const char *codec_config_param_name(uint32_t id);
// Exact, case-sensitive catalogue name; null when unknown.
const config_param_info_t *codec_config_param_by_name(const char *name);
int codec_config_param_value_sprint(char *buf, size_t size, const codec_param_t *param);
error_code codec_config_parse(codec_config_t *config, const uint8_t *blob, size_t length);
error_code codec_config_blob(const codec_config_t *config, uint8_t *buffer, size_t *size);
// On failure count keeps its old value while leading slots may already be overwritten, so rely on
// the set only after ERROR_SUCCESS.
error_code codec_config_parse_ascii(codec_config_t *config, const char *text);
// Returns 0 when the set fits the codec's list and 1 otherwise.
int codec_config_validate(const codec_config_t *config, uint32_t codec,
                          const codec_spec_t *lists, size_t list_count);
error_code codec_config_copy(codec_config_t *dst, const codec_config_t *src);
const codec_param_t *codec_config_find_param(const codec_config_t *config, uint32_t id);
bool codec_config_params_equal(const codec_param_t *a, const codec_param_t *b);
bool codec_config_equal(const codec_config_t *a, const codec_config_t *b);
void codec_config_print(const codec_config_t *config);
void codec_config_print_terse(const codec_config_t *config);
int codec_config_sprint(char *buf, size_t size, const codec_config_t *config);
