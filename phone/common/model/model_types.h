#pragma once
// Small records shared by the phone record, the call pools and the contact
// lists.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/wc/qz_wchar.h"

enum : size_t {
  MODEL_TEXT_LEN = 60,        // wide texts of names, numbers and labels
  MODEL_NUMBER_LABEL_LEN = 255,
  MODEL_NUMBER_TEXT_LEN = 121,  // 120 characters and the terminator
};

// A phone number as the service sends it in contacts, favourites, history
// and contact dials.
struct model_phone_number_t {
  uint32_t valid;
  uint32_t type;  // the container key the number travels under
  uint32_t value;
  qz_wchar label[MODEL_NUMBER_LABEL_LEN];
  qz_wchar number[MODEL_NUMBER_TEXT_LEN];
  uint32_t trailing;
};

void model_reset_phone_number(model_phone_number_t *number);

enum : size_t {
  MEDIA_STREAM_CONFIG_SIZE = 4096,
  MEDIA_STREAM_KEY_SIZE = 256,
};

enum : uint32_t {
  MEDIA_DIRECTION_TX = 1,
  MEDIA_DIRECTION_RX = 2,
  MEDIA_TYPE_AUDIO = 1,
  MEDIA_TYPE_VIDEO = 2,
  MEDIA_TYPE_PC = 6,
};

struct media_stream_t {
  uint32_t id;
  uint8_t valid;
  uint8_t prev_valid;
  uint8_t receiving_video;
  uint32_t codec;
  uint32_t codec_values[3];
  int64_t created;
  int64_t updated;
  uint32_t direction;
  uint32_t media_value;
  qz_sock_addr peer;
  uint32_t port;
  uint32_t rtcp_port;
  uint8_t changed;
  uint8_t acknowledged;
  uint8_t start;
  uint8_t use_stbc;  // media travels through the service tunnel
  uint32_t tunnel_index;
  uint32_t seq;
  uint8_t config[MEDIA_STREAM_CONFIG_SIZE];  // codec parameters
  uint32_t config_length;
  uint8_t key[MEDIA_STREAM_KEY_SIZE];  // DTMF parameters
  uint32_t key_length;
  uint8_t value16_present;
  uint8_t value16[16];  // the AES key
};

// Every field back to its empty value, both valid flags cleared: a caller
// that keeps the previous one saves it first.
void model_reset_media_stream(media_stream_t *stream);
bool model_copy_media_stream(media_stream_t *dst, const media_stream_t *src);
bool model_compare_media_stream(const media_stream_t *a, const media_stream_t *b);
