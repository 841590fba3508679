// The media streams as the service signals them.
#include "phone/media/media_stream.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/model/model.h"

namespace {

constexpr uint32_t MAX_STREAM_ID = 127;

const char *type_name(uint32_t type) {
  switch (type) {
    case MEDIA_TYPE_AUDIO:
      return "Audio";
    case MEDIA_TYPE_VIDEO:
      return "Video";
    case MEDIA_TYPE_PC:
      return "PC";
    default:
      return "Unknown";
  }
}

bool check(const media_stream_t *s, uint32_t type) {
  if (!s->valid) {
    QZ_WARN(DEBUG_PMEDIA, "Stream does not have the valid flag set");
    return false;
  }
  if (s->direction != MEDIA_DIRECTION_TX && s->direction != MEDIA_DIRECTION_RX) {
    QZ_WARN(DEBUG_PMEDIA, "Invalid media stream direction (%i)", static_cast<int>(s->direction));
    return false;
  }
  if (qz_sock_addr_get_addr4(&s->peer) == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no ip address");
    return false;
  }
  if (qz_sock_addr_get_port(&s->peer) == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no peer port");
    return false;
  }
  if (s->port == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no local port");
    return false;
  }
  if (type == MEDIA_TYPE_AUDIO && s->codec == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no codec");
    return false;
  }
  if (s->config_length == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no config data");
    return false;
  }
  return true;
}

media_stream_t *model_record(uint32_t device, uint32_t type, uint32_t direction) {
  if (type == MEDIA_TYPE_PC) return device == 0 ? &model_get_phone()->streams[MODEL_STREAM_PC] : nullptr;
  return model_find_media_stream(device, type, direction);
}

// Whether the running stream can go on with the new parameters.
bool same_media(const media_stream_t *a, const media_stream_t *b) {
  return a->valid && a->codec == b->codec && qz_sock_addr_equals(&a->peer, &b->peer) && a->port == b->port &&
         a->config_length == b->config_length && memcmp(a->config, b->config, a->config_length) == 0 &&
         a->key_length == b->key_length && memcmp(a->key, b->key, a->key_length) == 0 &&
         a->value16_present == b->value16_present && memcmp(a->value16, b->value16, sizeof a->value16) == 0 &&
         a->use_stbc == b->use_stbc && a->tunnel_index == b->tunnel_index;
}

bool id_in_use(uint32_t id, const media_stream_t *except) {
  for (const media_stream_t &s : model_get_phone()->streams)
    if (&s != except && s.valid && s.id == id) return true;
  return false;
}

// Cycles through 1 to 127 per media type, skipping ids other streams use.
uint32_t next_stream_id(uint32_t type, const media_stream_t *record) {
  static uint32_t last[3];
  uint32_t &previous = last[type == MEDIA_TYPE_AUDIO ? 0 : type == MEDIA_TYPE_VIDEO ? 1 : 2];
  for (uint32_t i = 0; i < MAX_STREAM_ID; i++) {
    previous = previous % MAX_STREAM_ID + 1;
    if (!id_in_use(previous, record)) return previous;
  }
  return previous;
}

}  // namespace

bool media_stream_update(uint32_t device, uint32_t type, media_stream_t *stream) {
  if (!stream->changed) {
    QZ_DEBUG(DEBUG_PMEDIA, "%s stream (direction=%u) unchanged", type_name(type), stream->direction);
    return true;
  }
  if (!check(stream, type)) return false;
  media_stream_t *record = model_record(device, type, stream->direction);
  if (!record) return false;
  if (!same_media(record, stream)) {
    stream->id = next_stream_id(type, record);
    stream->acknowledged = 0;
    stream->created = time_internal_clock();
  } else {
    stream->id = record->id;
  }
  stream->updated = time_internal_clock();
  model_copy_media_stream(record, stream);
  record->changed = 1;
  QZ_INFO(DEBUG_PMEDIA, "%s stream (direction=%u) stored with id %u", type_name(type), stream->direction,
          record->id);
  return true;
}

void media_send_fast_update(uint32_t type, const media_stream_t *stream) {
  if (!stream->valid) {
    QZ_WARN(DEBUG_PMEDIA, "Fast update for a stream that isn't valid");
    return;
  }
  if (type != MEDIA_TYPE_VIDEO && type != MEDIA_TYPE_PC) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream does not support fast updates (type=%i)", static_cast<int>(type));
    return;
  }
  if (stream->direction != MEDIA_DIRECTION_TX) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream does not support fast updates (direction=%i)",
            static_cast<int>(stream->direction));
    return;
  }
  // The video engine's link is not built yet: the request stops here.
  QZ_INFO(DEBUG_PMEDIA, "Forward FAST_UPDATE for %s stream (id=%i)", type_name(type), static_cast<int>(stream->id));
}
