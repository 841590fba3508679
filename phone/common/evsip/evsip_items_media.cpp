// MEDIA containers (one stream of the call), MEDIA_TONE and far-end camera
// control.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"
#include "phone/media/media_stream.h"

namespace {

// Device, type and direction must arrive in that order before other MEDIA items are taken;
// together they name the stream that load_stream copies. The 0x54x keys belong to camera control
// and are read by parse_camera_control.
enum : uint32_t {
  MEDIA_DEVICE_ID = 0x501,
  MEDIA_TYPE = 0x502,
  MEDIA_DIRECTION = 0x503,
  MEDIA_PEER_IP = 0x504,
  MEDIA_PEER_PORT = 0x505,
  MEDIA_LOCAL_PORT = 0x506,
  MEDIA_CODEC = 0x507,
  MEDIA_CODEC_PARAMETERS = 0x508,
  MEDIA_AES_KEY = 0x509,
  MEDIA_FAST_UPDATE = 0x50A,
  MEDIA_DSCP = 0x50B,
  MEDIA_USE_STBC = 0x50C,
  MEDIA_TUNNEL_TO_USE = 0x50D,
  MEDIA_CODEC_DTMF_PARAMETERS = 0x50E,
  MEDIA_START = 0x50F,
  MEDIA_SEQ = 0x510,
  MEDIA_CAMERA_CONTROL_PARAM = 0x541,
  MEDIA_CAMERA_CONTROL_START_TIME = 0x542,
  MEDIA_CAMERA_CONTROL_DURATION = 0x543,
};

// Means no device yet, so device number 42 can't be named by a container.
constexpr uint32_t NO_DEVICE = 42;
constexpr uint32_t AES_KEY_SIZE = 16;
constexpr uint32_t MAX_TONE = 8;
constexpr uint32_t MAX_CAMERA_CONTROL_PARAMS = 4;

// Working state of one container: the three identifying values and a copy of the stream. Type 0
// and direction 0 mean not received, so an item carrying 0 leaves the parser waiting for that same
// key.
struct media_parse {
  uint32_t device = NO_DEVICE;
  uint32_t type = 0;
  uint32_t direction = 0;
  media_stream_t stream;
};

bool parse_ip(uint32_t key, const uint8_t *data, uint32_t length, uint32_t *network_order) {
  if (length != 4) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length (%u), expecting 4", key, length);
    return false;
  }
  memcpy(network_order, data, 4);
  return true;
}

// Parameter blobs are kept whole or not at all.
bool copy_blob(const char *name, const uint8_t *data, uint32_t n, uint8_t *to, size_t capacity, uint32_t *length) {
  // A blob that exactly fills the buffer is refused too: with room for 64 bytes, 63 is the most
  // taken. On refusal the old bytes and length stay.
  if (n >= capacity) {
    QZ_WARN(DEBUG_EVSIP, "%s longer than expected", name);
    return false;
  }
  memcpy(to, data, n);
  *length = n;
  return true;
}

// Loads the working record for the stream the three identifying items
// name; false drops the container.
bool load_stream(media_parse *m) {
  model_phone_t *phone = model_get_phone();
  if (m->type == MEDIA_TYPE_AUDIO || m->type == MEDIA_TYPE_VIDEO) {
    if (!model_copy_media_stream(&m->stream, model_find_media_stream(m->device, m->type, m->direction)))
      return false;
  } else if (m->type == MEDIA_TYPE_PC) {
    // Only device 0 starts from the stored PC stream; another device keeps the zero record, which
    // the valid test below turns into a fresh one.
    if (m->device == 0) model_copy_media_stream(&m->stream, &phone->streams[MODEL_STREAM_PC]);
  } else {
    QZ_WARN(DEBUG_EVSIP, "Unknown media type (%u)", m->type);
    return false;
  }
  // Changed means changed by this container.
  m->stream.changed = 0;
  if (!m->stream.valid) {
    model_reset_media_stream(&m->stream);
    m->stream.valid = 1;
  }
  if (m->stream.direction != m->direction) {
    m->stream.direction = m->direction;
    m->stream.changed = 1;
  }
  return true;
}

// A media stream's plain items.
const evsip_field media_fields[] = {
    evsip_field_of<&media_stream_t::codec>(MEDIA_CODEC, " codec=%u"),
    evsip_flag_of<&media_stream_t::use_stbc>(MEDIA_USE_STBC, " use_stbc=%s"),
    evsip_field_of<&media_stream_t::tunnel_index>(MEDIA_TUNNEL_TO_USE, " tunnel_to_use=%u"),
    evsip_flag_of<&media_stream_t::start>(MEDIA_START, " start=%s"),
    evsip_field_of<&media_stream_t::seq>(MEDIA_SEQ, " seq=%u"),
};

// One item after the stream is known; marks the record changed when taken.
void media_item(evsip_log_line *log, media_parse *m, const evsip_walk &walk) {
  media_stream_t *s = &m->stream;
  // A refused value returns without setting changed, so a malformed item alone doesn't mark the
  // stream.
  switch (evsip_item_field(media_fields, s, log, walk, false)) {
    case EVSIP_FIELD_STORED: s->changed = 1; return;
    case EVSIP_FIELD_REFUSED: return;
    case EVSIP_FIELD_UNLISTED: break;
  }
  uint32_t key = walk.key, n = walk.length, v;
  const uint8_t *data = walk.value;
  uint16_t port;
  switch (key) {
    case MEDIA_DEVICE_ID:
      QZ_WARN(DEBUG_EVSIP, "Multiple MEDIA_DEVICE_ID received within MEDIA");
      return;
    case MEDIA_TYPE:
      QZ_WARN(DEBUG_EVSIP, "Multiple MEDIA_TYPE received within MEDIA");
      return;
    case MEDIA_DIRECTION:
      QZ_WARN(DEBUG_EVSIP, "Multiple MEDIA_DIRECTION received within MEDIA");
      return;
    case MEDIA_PEER_IP:
      if (!parse_ip(key, data, n, &v)) return;
      // Address and port share one object but come as separate items, so each rewrites it with the
      // other half read back. Either order gives the same result.
      qz_sock_addr_construct_addr4_port(&s->peer, v, qz_sock_addr_get_port(&s->peer));
      log->add(" peer_ip=%p{qz_sock_addr:ip}", static_cast<const void *>(&s->peer));
      break;
    case MEDIA_PEER_PORT:
      if (!parse_uint16(key, data, n, &port)) return;
      qz_sock_addr_construct_addr4_port(&s->peer, qz_sock_addr_get_addr4(&s->peer), port);
      log->add(" peer_port=%p{qz_sock_addr:port}", static_cast<const void *>(&s->peer));
      break;
    case MEDIA_LOCAL_PORT:
      if (!parse_uint16(key, data, n, &port)) return;
      s->port = port;
      log->add(" local_port=%hu", port);
      break;
    case MEDIA_CODEC_PARAMETERS:
      if (!copy_blob("MEDIA_CODEC_PARAMETERS", data, n, s->config, sizeof s->config, &s->config_length)) return;
      log->add(" config(%u bytes)", n);
      break;
    case MEDIA_CODEC_DTMF_PARAMETERS:
      // The DTMF parameters live in s->key; the cipher key goes to value16 below, so the two must
      // not be confused.
      if (!copy_blob("MEDIA_CODEC_DTMF_PARAMETERS", data, n, s->key, sizeof s->key, &s->key_length)) return;
      log->add(" dtmf_config(%u bytes)", n);
      break;
    case MEDIA_AES_KEY:
      // The key itself never reaches the log.
      if (n != 0 && n != AES_KEY_SIZE) {
        QZ_WARN(DEBUG_EVSIP, "MEDIA_AES_KEY has invalid length (%i)", static_cast<int>(n));
        return;
      }
      s->value16_present = n != 0;
      if (n) memcpy(s->value16, data, AES_KEY_SIZE);
      else memset(s->value16, 0, sizeof s->value16);
      log->add(n ? " aes_key" : " empty_aes_key");
      break;
    case MEDIA_FAST_UPDATE:
      log->add(" media_video_fast_update");
      // Sent at once, not after the walk, and followed by a return before changed is set: the item
      // asks for an action and carries no new setting.
      media_send_fast_update(m->type, s);
      return;
    case MEDIA_DSCP:
      evsip_ignoring("MEDIA_DSCP", key, n);
      return;
    default:
      evsip_unexpected(key, n);
      return;
  }
  s->changed = 1;
}

}  // namespace

// Collects the container in a working copy and hands it to media_stream_update only once
// everything was walked and the length is exact, so a malformed container leaves the stored
// stream's settings as they were. The working record is static, so calls share it and must not
// overlap.
void parse_media(const evsip_parse_context *, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[256];
  evsip_log_line log(buffer, sizeof buffer, "MEDIA:");
  // Each container starts from a zero working record.
  static media_parse m;
  m = media_parse{};
  evsip_walk walk(data, length);
  while (walk.next()) {
    uint32_t key = walk.key, v;
    // Each stage accepts only its own key. A codec item sent between type and direction is warned
    // about and dropped, not kept for later.
    if (m.device == NO_DEVICE) {
      if (key != MEDIA_DEVICE_ID) QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid MEDIA_DEVICE_ID", key);
      else if (parse_uint32(key, walk.value, walk.length, &v)) m.device = v, log.add(" device=%u", v);
    } else if (m.type == 0) {
      if (key != MEDIA_TYPE) QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid MEDIA_TYPE", key);
      else if (parse_uint32(key, walk.value, walk.length, &v)) m.type = v, log.add(" type=%u", v);
    } else if (m.direction == 0) {
      if (key != MEDIA_DIRECTION) {
        QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid MEDIA_DIRECTION", key);
        continue;
      }
      if (!parse_uint32(key, walk.value, walk.length, &v)) continue;
      m.direction = v;
      log.add(" dir=%u", v);
      if (!load_stream(&m)) return;
    } else {
      media_item(&log, &m, walk);
    }
  }
  log.log();
  if (!walk.exact()) {
    evsip_invalid_length("MEDIA", length, walk.extra());
    return;
  }
  if (m.direction == 0) return;
  if (!media_stream_update(m.device, m.type, &m.stream)) QZ_WARN(DEBUG_EVSIP, "MEDIA was not updated");
}

void parse_media_tone(const evsip_parse_context *, uint32_t key, const uint8_t *data, uint32_t length) {
  uint32_t tone;
  if (!parse_uint32(key, data, length, &tone)) return;
  model_get_phone()->media_tone = tone;
  // Names are looked up only for tones 0 to 8; 9 and up are logged by number.
  if (tone > MAX_TONE) QZ_WARN(DEBUG_EVSIP, "MEDIA_TONE: Invalid tone (%u)", tone);
  else QZ_INFO(DEBUG_EVSIP, "MEDIA_TONE: %s", evsip_enum_name("tones", tone));
}

// Gathers up to four parameters with a start time and duration, and forwards them only from a
// container with an exact length and both times present. Having no parameters is allowed and goes
// on with count 0.
void parse_camera_control(const evsip_parse_context *, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[512];
  evsip_log_line log(buffer, sizeof buffer, "MEDIA_CAMERA_CONTROL:");
  uint32_t params[MAX_CAMERA_CONTROL_PARAMS], count = 0, start = 0, duration = 0;
  // Separate flags are needed because 0 is accepted as a start or duration and can't show that the
  // item was missing.
  bool has_start = false, has_duration = false;
  evsip_walk walk(data, length);
  while (walk.next()) {
    uint32_t key = walk.key, n = walk.length;
    switch (key) {
      case MEDIA_CAMERA_CONTROL_PARAM:
        // Extra parameters are dropped with a warning, but the command can still go out with the
        // first four.
        if (count == MAX_CAMERA_CONTROL_PARAMS) {
          QZ_WARN(DEBUG_EVSIP, "MAX_CAMERA_CONTROL_PARAMS exceeded");
          break;
        }
        // count grows only on success, so a value that fails to parse leaves its slot for the next
        // one.
        if (evsip_item_u32(&log, " param=%u", key, &params[count], walk.value, n)) count++;
        break;
      case MEDIA_CAMERA_CONTROL_START_TIME:
        if (evsip_item_u32(&log, " start=%u", key, &start, walk.value, n)) has_start = true;
        break;
      case MEDIA_CAMERA_CONTROL_DURATION:
        if (evsip_item_u32(&log, " duration=%u", key, &duration, walk.value, n)) has_duration = true;
        break;
      default:
        evsip_unexpected(key, n);
        break;
    }
  }
  log.log();
  if (!walk.exact()) evsip_invalid_length("MEDIA_CAMERA_CONTROL", length, walk.extra());
  else if (!has_start) QZ_WARN(DEBUG_EVSIP, "MEDIA_CAMERA_CONTROL didn't contain MEDIA_CAMERA_CONTROL_START_TIME");
  else if (!has_duration) QZ_WARN(DEBUG_EVSIP, "MEDIA_CAMERA_CONTROL didn't contain MEDIA_CAMERA_CONTROL_DURATION");
  else controller_camera_forward_to_vm(params, count, start, duration);
}
