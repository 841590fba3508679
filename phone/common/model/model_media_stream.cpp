// The media stream records of the phone record: reset, find, copy, compare.
#include <cstring>

#include "phone/common/model/model.h"

// Resets, finds, copies and compares the media streams of the phone record. Finding returns a
// pointer into that shared record, so writing through it changes the record itself. Copying and
// comparing go by the valid flag first and bound the configuration and key by their stored
// lengths.
void model_reset_media_stream(media_stream_t *s) {
  std::memset(s, 0, sizeof *s);
  s->created = -1;
  s->updated = -1;
  qz_sock_addr_construct_addr4_port(&s->peer, 0, 0);
}

// A non-zero first argument finds nothing. For audio and video the TX slot must directly follow
// the RX slot in the array, since it is reached as base + 1. PC has a single slot, which matches
// only while its stored direction is the one asked for.
media_stream_t *model_find_media_stream(uint32_t other, uint32_t type, uint32_t direction) {
  if (other != 0) return nullptr;
  media_stream_t *streams = model_get_phone()->streams;
  switch (type) {
    case MEDIA_TYPE_AUDIO:
    case MEDIA_TYPE_VIDEO: {
      int base = type == MEDIA_TYPE_AUDIO ? MODEL_STREAM_AUDIO_RX : MODEL_STREAM_VIDEO_RX;
      if (direction == MEDIA_DIRECTION_RX) return &streams[base];
      if (direction == MEDIA_DIRECTION_TX) return &streams[base + 1];
      return nullptr;
    }
    case MEDIA_TYPE_PC:
      return streams[MODEL_STREAM_PC].direction == direction ? &streams[MODEL_STREAM_PC] : nullptr;
    default:
      return nullptr;
  }
}

// A null source leaves the destination untouched and returns false. The destination keeps its own
// prev_valid across the copy.
bool model_copy_media_stream(media_stream_t *dst, const media_stream_t *src) {
  if (!src) return false;
  uint8_t prev_valid = dst->prev_valid;
  size_t fixed = offsetof(media_stream_t, config);
  // Copies the members declared before config in one go, so a member added after it needs its own
  // copy below.
  std::memcpy(dst, src, fixed);
  dst->prev_valid = prev_valid;
  if (src->valid) {
    // A length larger than the buffer becomes 0, which keeps the copies below within bounds.
    dst->config_length = src->config_length <= sizeof dst->config ? src->config_length : 0;
    dst->key_length = src->key_length <= sizeof dst->key ? src->key_length : 0;
    std::memcpy(dst->config, src->config, dst->config_length);
    std::memcpy(dst->key, src->key, dst->key_length);
  } else {
    dst->config_length = 0;
    dst->key_length = 0;
  }
  dst->value16_present = src->value16_present;
  std::memcpy(dst->value16, src->value16, sizeof dst->value16);
  return true;
}

bool model_compare_media_stream(const media_stream_t *a, const media_stream_t *b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->valid != b->valid) return false;
  // Two streams that are not valid count as equal, whatever else they hold.
  if (!a->valid) return true;
  if (a->id != b->id || a->receiving_video != b->receiving_video || a->codec != b->codec ||
      std::memcmp(a->codec_values, b->codec_values, sizeof a->codec_values) != 0 || a->direction != b->direction ||
      a->media_value != b->media_value || !qz_sock_addr_equals(&a->peer, &b->peer) || a->port != b->port ||
      a->rtcp_port != b->rtcp_port || a->config_length != b->config_length || a->key_length != b->key_length ||
      a->value16_present != b->value16_present)
    return false;
  // The lengths are equal by now, so checking one side covers both. An oversized length makes the
  // streams differ before any bytes are read.
  if (a->config_length > sizeof a->config || a->key_length > sizeof a->key) return false;
  if (std::memcmp(a->config, b->config, a->config_length) != 0 || std::memcmp(a->key, b->key, a->key_length) != 0)
    return false;
  return !a->value16_present || std::memcmp(a->value16, b->value16, sizeof a->value16) == 0;
}
