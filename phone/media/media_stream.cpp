// The media streams as the service signals them.
#include "phone/media/media_stream.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "codecs/generic/codec_config.h"
#include "phone/common/model/model.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"
#include "phone/net/tunnel/tunnel_stats.h"

namespace {

// Takes a stream as the service signalled it, refuses it when it could not run, compares it with
// the phone model's record of the same kind and gives it a fresh id when the two differ in a way
// that matters. media_stream_update drives this: validation first, then the comparison, then the
// id, and the model's record is written last, so the earlier steps still see the old stream. The
// id counters and the parse buffers are static and have no lock, so the calls belong on one
// thread. The names for logs and the key-frame request to the video engine stand beside that path.
constexpr uint32_t MAX_STREAM_ID = 127;
constexpr int TUNNEL_REPORTING = 30;

// The next candidate of each class: audio, and video with screen content.
uint8_t next_audio_id = 1;
uint8_t next_video_id = 1;

// Runs its checks in order and logs the first that fails. It does not touch the model, so a
// refused stream leaves the current record as it was.
bool validate_stream(const media_stream_t *s, uint32_t type) {
  QZ_INFO(DEBUG_PMEDIA, "Validating %s stream (direction=%s)", media_stream_type_to_string(type),
          media_stream_direction_to_string(s->direction));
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
  // Only audio must name a codec here; a video or screen stream with codec 0 passes.
  if (type == MEDIA_TYPE_AUDIO && s->codec == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no codec");
    return false;
  }
  if (s->config_length == 0) {
    QZ_WARN(DEBUG_PMEDIA, "Media stream has no config data");
    return false;
  }
  QZ_INFO(DEBUG_PMEDIA, "%s stream (direction=%s) is valid", media_stream_type_to_string(type),
          media_stream_direction_to_string(s->direction));
  return true;
}

// Screen content has one record, kept for device 0 only, and it is found without regard to
// direction. The other kinds go through the model's lookup, whose answer may be null.
media_stream_t *current_stream(uint32_t device, uint32_t type, uint32_t direction) {
  if (type == MEDIA_TYPE_PC) return device == 0 ? &model_get_phone()->streams[MODEL_STREAM_PC] : nullptr;
  return model_find_media_stream(device, type, direction);
}

// Video and screen content share one set of ids, so a screen stream may not take an id that a
// video stream holds. Audio ids are checked on their own, so audio 5 and video 5 can exist side by
// side.
bool id_held(uint32_t type, uint32_t id) {
  const media_stream_t *s = model_get_phone()->streams;
  if (type == MEDIA_TYPE_AUDIO) return s[MODEL_STREAM_AUDIO_RX].id == id || s[MODEL_STREAM_AUDIO_TX].id == id;
  return s[MODEL_STREAM_VIDEO_RX].id == id || s[MODEL_STREAM_VIDEO_TX].id == id || s[MODEL_STREAM_PC].id == id;
}

// Ids run 1 to 127 per class and skip those the class's streams hold,
// including the stream being restarted. Five streams cannot hold them all.
uint32_t generate_id(uint32_t type) {
  // A reference, so that the steps below move the counter of this class alone.
  uint8_t &counter = type == MEDIA_TYPE_AUDIO ? next_audio_id : next_video_id;
  for (;;) {
    uint32_t candidate;
    if (counter < MAX_STREAM_ID + 1) {
      candidate = counter;
      counter = static_cast<uint8_t>(candidate + 1);
    } else {
      // After 127 the counter stands at 128, so the next candidate is 1 and the counter is left at
      // 2. If 1 is held, the next pass tries 2.
      candidate = 1;
      counter = 2;
    }
    if (candidate != 0 && !id_held(type, candidate)) return candidate;
  }
}

bool parse_config(codec_config_t *config, const media_stream_t *s, const char *which) {
  error_code err = codec_config_parse(config, s->config, s->config_length);
  if (err == ERROR_SUCCESS) return true;
  QZ_INFO(DEBUG_PMEDIA, "Failed to parse %s config (error=%i, size=%i)", which, static_cast<int>(err),
          static_cast<int>(s->config_length));
  return false;
}

// Parameters that may change in a running stream without a new id: a bit rate going from 512000 to
// 128000 alone does not restart it. Their presence still counts, because the two loops over
// missing parameters do not ask this function.
bool compared_param(uint32_t id) {
  return id != CODEC_P_VIDEO_MAX_BITRATE && id != CODEC_P_VIDEO_IMAGE_SIZE && id != CODEC_P_QZV_FEC_LEVEL;
}

// Checks 10 to 14: the codec configurations, parameter by parameter.
bool configs_differ(const media_stream_t *current, const media_stream_t *updated) {
  static codec_config_t a, b;  // main thread only; too large for its stack
  // A configuration that cannot be parsed cannot be shown to be equal, so it counts as different
  // and the stream restarts.
  if (!parse_config(&a, current, "current")) return true;
  if (!parse_config(&b, updated, "updated")) return true;
  // The two presence loops run before the values are compared. Together they prove that both sides
  // hold the same parameter ids, whatever their order.
  for (uint64_t i = 0; i < codec_config_used_count(&a); i++) {
    if (!codec_config_find_param(&b, a.params[i].id)) {
      QZ_INFO(DEBUG_PMEDIA, "The current stream config has a parameter not in the updated streams config (param=%s)",
              codec_config_param_name(a.params[i].id));
      return true;
    }
  }
  for (uint64_t i = 0; i < codec_config_used_count(&b); i++) {
    if (!codec_config_find_param(&a, b.params[i].id)) {
      QZ_INFO(DEBUG_PMEDIA, "The updated stream config has a parameter not in the current stream config (param=%s)",
              codec_config_param_name(b.params[i].id));
      return true;
    }
  }
  for (uint64_t i = 0; i < codec_config_used_count(&b); i++) {
    const codec_param_t *mine = &b.params[i];
    if (!compared_param(mine->id)) continue;
    // Cannot be null here: the loop above has already returned for a parameter that the current
    // configuration lacks.
    const codec_param_t *theirs = codec_config_find_param(&a, mine->id);
    if (codec_config_params_equal(theirs, mine)) continue;
    char was[64], now[64];
    codec_config_param_value_sprint(was, sizeof was, theirs);
    codec_config_param_value_sprint(now, sizeof now, mine);
    QZ_INFO(DEBUG_PMEDIA, "Parameter differs (param=%s, current=%s, updated=%s)", codec_config_param_name(mine->id),
            was, now);
    return true;
  }
  return false;
}

// Only tunnel index 0 raises the reporting. A running stream that moves from index 3 to 0 raises
// it, one that moves from 0 to 3 does not.
void raise_tunnel_reporting(const media_stream_t *s) {
  if (s->tunnel_index == 0) tunnel_increase_stbc_tunnel_stats_reporting(TUNNEL_REPORTING);
}

}  // namespace

const char *media_stream_type_to_string(uint32_t type) {
  switch (type) {
    case MEDIA_TYPE_AUDIO:
      return "Audio";
    case MEDIA_TYPE_VIDEO:
      return "Video";
    case MEDIA_TYPE_PC:
      return "PC";
    default:
      return "UNKNOWN";
  }
}

const char *media_stream_direction_to_string(uint32_t direction) {
  switch (direction) {
    case MEDIA_DIRECTION_TX:
      return "TX";
    case MEDIA_DIRECTION_RX:
      return "RX";
    default:
      return "UNKNOWN";
  }
}

namespace {
// The runtime's wide characters are UTF-32 code units, as U"" literals are.
const qz_wchar *wide(const char32_t *text) { return reinterpret_cast<const qz_wchar *>(text); }
}  // namespace

// The result points to static text and must not be freed. The configuration is read only for video
// or screen codec 5, so the other cases may pass null and size 0.
const qz_wchar *media_codec_to_string(uint32_t type, uint32_t codec, const uint8_t *config, uint32_t config_size) {
  const qz_wchar *const NA = wide(U"n/a"), *const UNKNOWN = wide(U"Unknown");
  if (type == MEDIA_TYPE_AUDIO) {
    static const char32_t *const names[13] = {U"n/a",   U"Unknown", U"G711 (a-law)", U"G711 (μ-law)", U"G722",
                                              U"Unknown", U"Unknown", U"AAC-LD",   U"Unknown",      U"iLBC",
                                              U"Unknown", U"Unknown", U"AAC-ELD"};
    // The table is indexed by the codec number, and the bound keeps 13 and above from reading past
    // its end.
    return codec < 13 ? wide(names[codec]) : UNKNOWN;
  }
  if (type != MEDIA_TYPE_VIDEO && type != MEDIA_TYPE_PC) return UNKNOWN;
  switch (codec) {
    case 0:
      return NA;
    case 3:
      return wide(U"H264");
    case 4:
      return wide(U"SVC");
    case 5: {
      static codec_config_t parsed;
      error_code err = codec_config_parse(&parsed, config, config_size);
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_PMEDIA, "Failed to parse config (error=%i, config_size=%i)", static_cast<int>(err),
                static_cast<int>(config_size));
        return UNKNOWN;
      }
      // The packetisation value decides the name: 2429 or 4629 gives H263+, while another value or
      // no such parameter gives H263.
      const codec_param_t *p = codec_config_find_param(&parsed, CODEC_P_H263_PACKETISATION);
      return p && (p->value.u32 == 2429 || p->value.u32 == 4629) ? wide(U"H263+") : wide(U"H263");
    }
    default:
      return UNKNOWN;
  }
}

// Compares from the cheapest field to the dearest and stops at the first difference, which is the
// one logged. The configurations come last because both have to be parsed. The tunnel index and
// the start flag are not compared, so a change in those alone keeps the id.
bool media_stream_needs_restarting(uint32_t device, uint32_t type, const media_stream_t *u) {
  if (type != MEDIA_TYPE_AUDIO && type != MEDIA_TYPE_VIDEO && type != MEDIA_TYPE_PC) {
    QZ_WARN(DEBUG_PMEDIA, "Unknown handled stream type (type=%i)", static_cast<int>(type));
    return false;
  }
  const media_stream_t *c = current_stream(device, type, u->direction);
  if (!c) return false;
  // A record compared with itself would never differ, so the candidate has to be a separate copy
  // and not the model's own stream.
  if (c == u) {
    QZ_WARN(DEBUG_PMEDIA, "Invalid comparison, streams have same address");
    return false;
  }
  // For a stream that is new to the model this is the check that decides: the record is not valid,
  // the candidate is, and the stream gets its first id.
  if (c->valid != u->valid) {
    QZ_INFO(DEBUG_PMEDIA, "Valid flags differ (current=%i, updated=%i)", c->valid, u->valid);
    return true;
  }
  if (c->use_stbc != u->use_stbc) {
    QZ_INFO(DEBUG_PMEDIA, "Stream tunnel requirements differ (current=%i, updated=%i)", c->use_stbc, u->use_stbc);
    return true;
  }
  // Matters for screen content, whose single record is found whatever its direction is.
  if (c->direction != u->direction) {
    QZ_INFO(DEBUG_PMEDIA, "Stream direction differs (current=%s, updated=%s)",
            media_stream_direction_to_string(c->direction), media_stream_direction_to_string(u->direction));
    return true;
  }
  if (c->seq != u->seq) {
    QZ_INFO(DEBUG_PMEDIA, "Stream sequence number differs (current=%i, updated=%i)", static_cast<int>(c->seq),
            static_cast<int>(u->seq));
    return true;
  }
  if (!qz_sock_addr_equals(&c->peer, &u->peer)) {
    QZ_INFO(DEBUG_PMEDIA, "Stream peer address differs (current=%p{qz_sock_addr}, updated=%p{qz_sock_addr})",
            &c->peer, &u->peer);
    return true;
  }
  if (c->port != u->port) {
    QZ_INFO(DEBUG_PMEDIA, "Stream local port differs (current=%i, updated=%i)", static_cast<int>(c->port),
            static_cast<int>(u->port));
    return true;
  }
  if (c->codec != u->codec) {
    QZ_INFO(DEBUG_PMEDIA, "Stream codec differs (current=%i, updated=%i)", static_cast<int>(c->codec),
            static_cast<int>(u->codec));
    return true;
  }
  // The lengths are settled before the bytes are compared: unequal lengths, or a length beyond the
  // array, end the test early, so memcmp reads no further than the key array.
  if (c->key_length != u->key_length || c->key_length > sizeof c->key ||
      memcmp(c->key, u->key, c->key_length) != 0) {
    QZ_INFO(DEBUG_PMEDIA, "Stream DTMF config differs (current=%i, updated=%i)", static_cast<int>(c->key_length),
            static_cast<int>(u->key_length));
    return true;
  }
  if (c->value16_present != u->value16_present || memcmp(c->value16, u->value16, sizeof c->value16) != 0) {
    QZ_INFO(DEBUG_PMEDIA, "Stream encryption differs (current=%i, updated=%i)", c->value16_present,
            u->value16_present);
    return true;
  }
  return configs_differ(c, u);
}

// The caller's stream is changed too: on a restart it receives the new id and cleared engine state
// before it is copied into the model.
bool media_stream_update(uint32_t device, uint32_t type, media_stream_t *stream) {
  const char *kind = media_stream_type_to_string(type);
  if (!stream->changed) {
    QZ_DEBUG(DEBUG_PMEDIA, "%s stream didn't change", kind);
    return true;
  }
  if (!validate_stream(stream, type)) return false;
  const char *direction = media_stream_direction_to_string(stream->direction);
  media_stream_t *record = current_stream(device, type, stream->direction);
  if (!record) return false;
  if (media_stream_needs_restarting(device, type, stream)) {
    QZ_INFO(DEBUG_PMEDIA, "%s stream (direction=%s) needs %sstarting", kind, direction, record->valid ? "re" : "");
    // Chosen while the model still holds the old id, so the restarted stream cannot be given the
    // same one again.
    uint32_t id = generate_id(type);
    if (record->valid)
      QZ_INFO(DEBUG_PMEDIA, "%s stream (direction=%s) is an existing stream, id changed from %i to %i", kind,
              direction, static_cast<int>(record->id), static_cast<int>(id));
    else
      QZ_INFO(DEBUG_PMEDIA, "%s stream (direction=%s) is a new stream with id %i", kind, direction,
              static_cast<int>(id));
    stream->id = id;
    // Acknowledgement and video arrival were reported for the old id. They are cleared so that the
    // new stream has to earn them again; -1 means that no video has been reported yet.
    stream->acknowledged = 0;
    stream->receiving_video = 0;
    stream->created = time_internal_clock();
    stream->updated = -1;
    raise_tunnel_reporting(stream);
  } else if (stream->valid && stream->tunnel_index != record->tunnel_index) {
    raise_tunnel_reporting(stream);
  }
  // Without a restart the id and the engine's flags come from the candidate as they stand, so the
  // caller must have built it from the model's record or they would be lost.
  model_copy_media_stream(record, stream);
  // phone_media_update_config passes a running stream on to its component only when it sees this
  // flag.
  record->changed = 1;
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
  uint8_t frame[PCOMMS_FRAME_SIZE];
  // The id fits in the frame's single byte because generate_id stays within 127. The request
  // carries no payload.
  video_link_frame_init(frame, PCOMMS_MSG_FAST_UPDATE, static_cast<uint8_t>(stream->id), nullptr, 0, false);
  pcomms_send(phone_pcomms_context(), frame, 0);
  QZ_INFO(DEBUG_PMEDIA, "Forward FAST_UPDATE for %s stream (id=%i)", media_stream_type_to_string(type),
          static_cast<int>(stream->id));
}
