// The connected device: pings, its reports, camera settings, screen texts,
// and what other parts send to it.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/convert_utf.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/controller/device/controller_device.h"
#include "phone/common/controller/device/controller_device_internal.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/dictionary/dictionary.h"
#include "phone/media/phone_media.h"

namespace {

constexpr int REPORT_CHANNEL = 1;
constexpr int PING_CHANNEL = 6;
// Limits the work of one step. Further reports stay queued in the link and are taken in the next
// step, in order.
constexpr int REPORTS_PER_STEP = 5;
constexpr size_t CAMERAS_SIZE = CONTROLLER_CAMERAS * sizeof(controller_camera_record);
// A layout frame carries a 4-byte id, the text and its terminator: 4 + 1511 + 1 = 1516 bytes,
// which fills the frame's data area.
constexpr size_t LAYOUT_TEXT_MAX = 1511;

// Holds the state of the one connected device. device_connected_enter resets the camera values,
// the ping time and the list counters; ping_sent and late_ping are set with each ping, and
// attached_reported changes only through its setter.
struct connected_state {
  uint32_t power_line_frequency, camera_resolution;  // last sent
  qz_time next_heartbeat;                            // -1 while a ping is out
  qz_time ping_sent;
  bool late_ping;
  size_t devices_recv;  // bytes still expected of the list under way
  size_t devices_have;
  bool devices_dropped;  // a faulty list: ignored until a new first frame
  phone_media_camera_list devices;
  bool attached_reported;
} c;

qz_time now() { return time_internal_clock(); }

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// For the fields that the device sends in the machine's own byte order, the active camera and
// standby; the other words in this code are read with be32. The copy also makes an unaligned
// address harmless.
uint32_t host32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool pinged(uint32_t device_class) { return device_class != 3 && device_class != 7; }

// Sends only when a value differs from the last one sent. Entry sets these to 0 and 720, so a
// phone with just those values sends nothing. After a failed send they stay as they were, and the
// next step tries again.
void camera_settings() {
  const model_phone_t *phone = model_get_phone();
  if (phone->power_line_frequency == c.power_line_frequency && phone->camera_resolution == c.camera_resolution) return;
  uint32_t values[2] = {phone->power_line_frequency, phone->camera_resolution};
  error_code err;
  if (device_send(DEVICE_FRAME_CAMERA_SETTINGS, values, sizeof values, true, &err)) {
    c.power_line_frequency = values[0];
    c.camera_resolution = values[1];
  } else {
    QZ_WARN(DEBUG_PHONE, "Failed to send camera settings (res=%p{error})", &err);
  }
}

// Has two phases. While a ping is out, next_heartbeat is -1 and each step looks for the answer or
// checks the time limit; otherwise it is the time at which the next ping is due.
void heartbeat() {
  uint32_t device_class = model_get_phone()->attached_device;
  if (!pinged(device_class)) return;
  if (c.next_heartbeat == -1) {
    uint8_t frame[PCOMMS_FRAME_SIZE];
    if (device_recv_channel(PING_CHANNEL, frame) != ERROR_SUCCESS) {
      qz_dur waited = now() - c.ping_sent;
      // Classes 8 and 9 have 15 s to answer, other pinged classes 5 s.
      qz_dur limit = qz_dur_from_secs(device_class == 8 || device_class == 9 ? 15 : 5);
      if (waited >= limit) {
        QZ_WARN(DEBUG_PHONE, "Device ping not received, disconnecting");
        device_disconnect_link();
      } else if (!c.late_ping && waited >= qz_dur_from_ms(1001)) {
        QZ_WARN(DEBUG_PHONE, "Ping has been outstanding for at least 1 second");
        // Keeps the warning to one per ping, and lets the answer be logged as late when it does
        // come.
        c.late_ping = true;
      }
      return;
    }
    if (c.late_ping) QZ_WARN(DEBUG_PHONE, "Late ping finally arrived!");
    // The second is counted from the handling of the answer, not from the ping, so a slow device
    // is pinged less often.
    c.next_heartbeat = now() + qz_dur_from_secs(1);
    return;
  }
  if (now() < c.next_heartbeat) return;
  uint8_t payload[4];
  put_be32(payload, 1500);
  // If the send fails, next_heartbeat is left alone and still lies in the past, so the next step
  // sends again and no answer is waited for.
  if (device_send(DEVICE_FRAME_PING, payload, sizeof payload, true)) {
    c.next_heartbeat = -1;
    c.ping_sent = now();
    c.late_ping = false;
  }
}

// Takes two forms: 4 bytes with the status alone, or status, count and one word for each input.
// Two inputs make 8 + 4 * 2 = 16 bytes. The short form leaves the known inputs as they were.
void pc_attached(const uint8_t *p, size_t length) {
  controller_device_record *r = controller_device_get_record();
  uint32_t count = length >= 8 ? be32(p + 4) : 0;
  size_t expected = length == 4 ? 4 : 8 + 4 * static_cast<size_t>(count);
  // The count is checked against DEVICE_PC_INPUTS before the loop below uses it as the bound for
  // writing into pc_inputs.
  if ((length != 4 && length < 8) || count > DEVICE_PC_INPUTS || length != expected) {
    QZ_WARN(DEBUG_PHONE, "PC attached message has invalid size (size=%i, expected=%i, pc_input_count=%u)",
            static_cast<int>(length), static_cast<int>(count > DEVICE_PC_INPUTS ? 0 : expected), count);
    return;
  }
  if (length >= 8) {
    r->pc_input_count = count;
    memset(r->pc_inputs, 0, sizeof r->pc_inputs);
    for (uint32_t i = 0; i < count; i++) r->pc_inputs[i] = be32(p + 8 + 4 * i);
  }
  model_set_adjunct_pc_status(be32(p));
  r->pc_time = now();
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

void drop_list(const char *why) {
  QZ_WARN(DEBUG_PHONE, "Capture-device list dropped: %s", why);
  c.devices_recv = 0;
  c.devices_dropped = true;
}

// Gathers a list that may span several frames. The first has a 16-byte header of sequence, count
// and two words, followed by the start of the descriptors; later frames bring descriptor bytes
// alone. devices_recv falls to 0 as they arrive, and the list is then handed on.
void capture_devices(const uint8_t *p, size_t length) {
  if (c.devices_recv == 0) {
    if (length < 16) {
      drop_list("first frame too short");
      return;
    }
    uint32_t count = be32(p + 4);
    if (count > DEVICE_SELECTION_MAX_DEVICES) {
      drop_list("too many devices");
      return;
    }
    c.devices_dropped = false;
    c.devices = {};
    c.devices.sequence = be32(p);
    c.devices.count = count;
    c.devices.words[0] = be32(p + 8);
    c.devices.words[1] = be32(p + 12);
    c.devices_recv = count * static_cast<size_t>(DEVICE_SELECTION_DESCRIPTOR_SIZE);
    c.devices_have = 0;
    p += 16;
    length -= 16;
    // A list without devices is complete with its header. It is passed on here, since no later
    // frame would come to finish it.
    if (c.devices_recv == 0) {
      if (length) {
        drop_list("more bytes than the list holds");
        return;
      }
      phone_media_update_cameras(&c.devices);
      return;
    }
  } else if (c.devices_dropped) {
    return;
  }
  // devices_have + devices_recv is the full size of the list throughout, so a frame no longer than
  // devices_recv cannot write past the announced descriptors.
  if (length > c.devices_recv) {
    drop_list("more bytes than the list holds");
    return;
  }
  // Descriptors are filled as one run of bytes, so one of them may begin in one frame and end in
  // the next.
  memcpy(&c.devices.descriptors[0][0] + c.devices_have, p, length);
  c.devices_have += length;
  c.devices_recv -= length;
  if (c.devices_recv == 0) phone_media_update_cameras(&c.devices);
}

void statistics(const uint8_t *p, size_t length) {
  if (length != 0 && length != 16 && length != 32 && length != 48) {
    QZ_WARN(DEBUG_PHONE, "Stats message has invalid size (size=%i)", static_cast<int>(length));
    return;
  }
  controller_device_record *r = controller_device_get_record();
  // Cleared before filling, so an empty report wipes the earlier figures, and a stream that is not
  // named reads as zero.
  memset(r->stats, 0, sizeof r->stats);
  r->stats_time = now();
  const model_phone_t *phone = model_get_phone();
  static const int streams[DEVICE_STATS_RECORDS] = {MODEL_STREAM_VIDEO_TX, MODEL_STREAM_VIDEO_RX, MODEL_STREAM_PC};
  for (size_t at = 0; at < length; at += 16) {
    controller_device_stats s = {be32(p + at), be32(p + at + 4), be32(p + at + 8), be32(p + at + 12)};
    for (uint32_t i = 0; i < DEVICE_STATS_RECORDS; i++) {
      const media_stream_t *m = &phone->streams[streams[i]];
      // The stream id decides the place: 0 for video sent, 1 for video received, 2 for the PC
      // stream. The order within the frame does not matter, and a record whose id matches no valid
      // stream is ignored.
      if (m->valid && m->id == s.stream_id) r->stats[i] = s;
    }
  }
}

void displays(const uint8_t *p, size_t length) {
  if (length != 4) {
    QZ_WARN(DEBUG_PHONE, "Displays attached message has invalid size (size=%i, expected=%zd)", static_cast<int>(length),
            static_cast<size_t>(4));
    return;
  }
  controller_device_record *r = controller_device_get_record();
  uint32_t screens = 0;
  // One byte stands for each of four screens, and a non-zero one counts as attached: 1, 0, 1, 0
  // gives 2.
  for (size_t i = 0; i < 4; i++) screens += p[i] != 0;
  QZ_INFO(DEBUG_PHONE, "phone->vm_screens_attached %d -> %d", static_cast<int>(r->screens), static_cast<int>(screens));
  r->screens = screens;
  controller_pbx_update_video_device();
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

void cameras(const uint8_t *p, size_t length) {
  if (length != CAMERAS_SIZE) {
    QZ_WARN(DEBUG_PHONE, "Cameras attached message has invalid size (size=%i, expected=%zd)", static_cast<int>(length),
            CAMERAS_SIZE);
    return;
  }
  // The bytes are taken over as they are, which is why the size must match exactly. The choice of
  // a camera follows later in the same step, in camera_auto_select.
  memcpy(controller_device_get_record()->cameras, p, CAMERAS_SIZE);
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

void standby(const uint8_t *p, size_t length) {
  if (length != 4) {
    QZ_WARN(DEBUG_PHONE, "System standby message has invalid size (size=%i, expected=%zd)", static_cast<int>(length),
            static_cast<size_t>(4));
    return;
  }
  controller_device_record *r = controller_device_get_record();
  r->standby = host32(p) != 0;
  model_phone_t *phone = model_get_phone();
  // Going into standby also returns to the first camera preset, provided that it is valid. Waking
  // up leaves the preset alone.
  if (r->standby && phone->camera_presets[0].valid) {
    phone->current_preset = 0;
    state_update_push_by_type(STATE_TYPE_VIDEO);
  }
  state_update_push_by_type(STATE_TYPE_ENDPOINT);
}

// Keeps the active camera while it is attached, and otherwise takes the attached one with the
// lowest number. If none is attached the choice falls back to 0, and nothing is sent if 0 was
// active already.
void camera_auto_select() {
  controller_device_record *r = controller_device_get_record();
  if (r->active_camera < CONTROLLER_CAMERAS && r->cameras[r->active_camera].status != 0) return;
  uint32_t choice = 0;
  bool found = false;
  for (uint32_t i = 0; i < CONTROLLER_CAMERAS && !found; i++)
    if (r->cameras[i].status != 0) {
      choice = i;
      found = true;
    }
  if (!found && r->active_camera == 0) return;
  r->active_camera = choice;
  error_code err;
  if (!device_send(DEVICE_FRAME_ACTIVE_CAMERA, &choice, sizeof choice, true, &err))
    QZ_WARN(DEBUG_PHONE, "Failed to send camera select message (res=%p{error})", &err);
}

// Looks no further than the first attached input, the one with value 1. It is selected only if the
// active input is out of range or not attached, so a working choice is not overridden.
void pc_input_auto_select() {
  const controller_device_record *r = controller_device_get_record();
  for (uint32_t i = 0; i < DEVICE_PC_INPUTS; i++) {
    if (r->pc_inputs[i] != 1) continue;
    bool active_attached = r->active_pc_input < DEVICE_PC_INPUTS && r->pc_inputs[r->active_pc_input] == 1;
    if (!active_attached) controller_pc_select(i);
    return;
  }
}

void send_layout_string(int32_t id, uint32_t entry) {
  uint8_t payload[PCOMMS_FRAME_DATA_SIZE];
  memcpy(payload, &id, sizeof id);
  size_t length = sizeof id;
  char text[LAYOUT_TEXT_MAX + 1] = "";
  if (entry != 0) {
    const qz_wchar *wide = dictionary_lookup(entry);
    qz_wchar cut[1025] = {};
    // Copies at most 1024 characters into a zeroed buffer of 1025, so the text is terminated
    // however long the entry is. A null lookup gives an empty text, and the frame then holds the
    // id and a terminator.
    for (size_t i = 0; wide && i < 1024 && wide[i]; i++) cut[i] = wide[i];
    size_t n = qz_UTF32toUTF8Prefix(cut, reinterpret_cast<qz_UTF8 *>(text), LAYOUT_TEXT_MAX);
    text[n] = 0;
    memcpy(payload + length, text, n + 1);
    length += n + 1;
  }
  if (device_send(DEVICE_FRAME_LAYOUT_STRING, payload, length, true))
    QZ_INFO(DEBUG_PHONE, "Update layout str (%i, %s)", static_cast<int>(id), text);
  else
    QZ_WARN(DEBUG_PHONE, "Failed to send layout str (%i, %i, %s)", static_cast<int>(id), static_cast<int>(entry), text);
}

void send_layout_strings() {
  controller_device_record *r = controller_device_get_record();
  uint32_t language = dictionary_get_language();
  // The set is sent once for each language. Entry stores DEVICE_LAYOUT_LANGUAGE_NONE, so the first
  // step after connecting sends it as well.
  if (language == r->layout_language) return;
  static const struct {
    int32_t id;
    uint32_t entry;
  } set[] = {{48, 543}, {49, 544}, {50, 545}, {51, 546}, {19, 587}, {-1, 0}};
  for (const auto &s : set) send_layout_string(s.id, s.entry);
  r->layout_language = language;
}

}  // namespace

void device_handle_report(const uint8_t *frame) {
  const uint8_t *p = device_frame_payload(frame);
  size_t length = device_frame_length(frame);
  controller_device_record *r = controller_device_get_record();
  model_phone_t *phone = model_get_phone();
  switch (frame[4]) {
    case 0:
    case DEVICE_FRAME_VOLUME_UP:  // the active audio device is never the device's loudspeaker here
    case DEVICE_FRAME_VOLUME_DOWN:
      break;
    case DEVICE_FRAME_PC_ATTACHED:
      pc_attached(p, length);
      break;
    case DEVICE_FRAME_STOP_SHARING:
      if (phone->active_call && (phone->pc_status == 3 || phone->pc_status == 6))
        controller_pbx_stop_screen_sharing(phone->active_call->evsip_id);
      break;
    case DEVICE_FRAME_CAPTURE_DEVICES:
      capture_devices(p, length);
      break;
    case DEVICE_FRAME_ACTIVE_PC_INPUT:
      if (length >= 4) {
        r->active_pc_input = be32(p);
        QZ_INFO(DEBUG_PHONE, "Adjunct changed active pc input to %u", r->active_pc_input);
      }
      break;
    case DEVICE_FRAME_STATISTICS:
      statistics(p, length);
      break;
    case DEVICE_FRAME_TOGGLE_MUTE:
      controller_pbx_audio_mute();
      break;
    case DEVICE_FRAME_AEC_LATENCY:
      // Passed on only when it changes. Entry sets the value to 0, so a first report of 0 is not
      // passed on either.
      if (length >= 4 && be32(p) != r->echo_latency) {
        r->echo_latency = be32(p);
        controller_pbx_report_aec_latency(r->echo_latency);
      }
      break;
    case DEVICE_FRAME_DISPLAYS:
      displays(p, length);
      break;
    case DEVICE_FRAME_CRESTRON:
      QZ_DEBUG(DEBUG_PHONE, "Crestron message of %zu bytes: no Crestron link", length);
      break;
    case DEVICE_FRAME_CAMERAS:
      cameras(p, length);
      break;
    case DEVICE_FRAME_ACTIVE_CAMERA:
      if (length >= 4) {
        uint32_t camera = host32(p);
        // Numbers out of range are refused, so that active_camera remains a usable index into the
        // camera records.
        if (camera < CONTROLLER_CAMERAS) {
          r->active_camera = camera;
          QZ_INFO(DEBUG_PHONE, "Adjunct changed active camera to %u", camera);
        } else {
          QZ_WARN(DEBUG_PHONE, "Adjunct reported camera %u, ignored", camera);
        }
      }
      break;
    case DEVICE_FRAME_STANDBY:
      standby(p, length);
      break;
    case DEVICE_FRAME_CAMERA_POSITIONS:
      controller_pbx_send_camera_positions(frame);
      break;
    case DEVICE_FRAME_SERIAL:
      QZ_DEBUG(DEBUG_PHONE, "Serial request of %zu bytes: no serial-action service", length);
      break;
    case DEVICE_FRAME_CAMERA_POSITIONS_FAILED:
      controller_pbx_send_camera_positions_failed(frame);
      break;
    case DEVICE_FRAME_PTZ_SUPPORTED:
      if (length >= 4) {
        r->ptz_supported = be32(p) != 0;
        QZ_INFO(DEBUG_PHONE, "PTZ is %ssupported", r->ptz_supported ? "" : "not ");
      }
      break;
    case 224:
    case 225:
    case 226:
      // The caller receives the next report into the same buffer, so the message is posted in its
      // copying form, with the frame at its full size.
      ploop_message_post_p_copied(PMSG_PCOMMS_FRAME, frame, PCOMMS_FRAME_SIZE);
      break;
    default:
      QZ_WARN(DEBUG_PHONE, "Unhandled USB messages (type=0x%X)", frame[4]);
  }
}

void device_connected_enter() {
  const device_hello *m = &adjuncts.main_device;
  model_phone_t *phone = model_get_phone();
  controller_device_record *r = controller_device_get_record();
  QZ_INFO(DEBUG_PHONE, "%s is connected", device_type_name(m->effective_type));
  uint32_t device_class = device_class_of(m->effective_type);
  // The class must be in the model before the settings are sent, because
  // controller_device_send_settings reads it from there. Class 0 leaves the model's value alone.
  if (device_class != 0) phone->attached_device = device_class;
  controller_device_send_settings();
  r->firmware = m->firmware;
  r->revision = m->revision;
  state_update_push_by_type(STATE_TYPE_VIDEO);
  state_update_push_by_type(STATE_TYPE_VERSION);
  c.power_line_frequency = 0;
  c.camera_resolution = 720;
  // Zero is a time already past, so a pinged device gets its first ping in the first step.
  c.next_heartbeat = 0;
  c.devices_recv = 0;
  c.devices_dropped = false;
  r->echo_latency = 0;
  r->active_camera = 0;
  r->ptz_supported = false;
  r->screens = 1;
  r->standby = false;
  r->layout_language = DEVICE_LAYOUT_LANGUAGE_NONE;
  controller_device_sent_reset();
  memset(r->cameras, 0, sizeof r->cameras);
  model_set_adjunct_pc_status(0);
  r->pc_input_count = 0;
  memset(r->pc_inputs, 0, sizeof r->pc_inputs);
  r->active_pc_input = 0;
  state_update_push_by_type(STATE_TYPE_ENDPOINT);
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

// The order matters: reports are handled before the automatic choices, which then work on the
// newest cameras and inputs. An empty queue ends the loop before the limit of five.
void device_connected_step() {
  camera_settings();
  heartbeat();
  uint8_t frame[PCOMMS_FRAME_SIZE];
  for (int i = 0; i < REPORTS_PER_STEP && device_recv_channel(REPORT_CHANNEL, frame) == ERROR_SUCCESS; i++)
    device_handle_report(frame);
  camera_auto_select();
  pc_input_auto_select();
  send_layout_strings();
}

void controller_device_send_settings() {
  const model_phone_t *phone = model_get_phone();
  uint32_t device_class = phone->attached_device;
  // Only classes 4 to 6 take settings, and an empty blob is not sent. The blob has to fit in a
  // single frame, since it is not divided as serial text is.
  if (device_class < 4 || device_class > 6 || phone->attached_device_settings_length == 0) return;
  if (phone->attached_device_settings_length > PCOMMS_FRAME_DATA_SIZE) {
    QZ_ERROR(DEBUG_PHONE, "Failed to send device settings; too large! %d > %d",
             static_cast<int>(phone->attached_device_settings_length), static_cast<int>(PCOMMS_FRAME_DATA_SIZE));
    return;
  }
  error_code err;
  if (!device_send(DEVICE_FRAME_SETTINGS, phone->attached_device_settings, phone->attached_device_settings_length,
                   false, &err))
    QZ_ERROR(DEBUG_PHONE, "Failed to send device settings! %d", static_cast<int>(err));
}

void controller_device_send_time_message(int64_t service_time, int64_t local_time) {
  // Three 64-bit words in the machine's byte order, 24 bytes in all; the last is zero.
  int64_t payload[3] = {service_time, local_time, 0};
  device_send(DEVICE_FRAME_TIME, payload, sizeof payload, false);
}

void serial_action_callback(const char *text) {
  QZ_DEBUG(DEBUG_ACTION, "Serial: %s.", text);
  // Each piece is one byte shorter than the frame's data area. Pieces carry no terminator, and an
  // empty text sends nothing.
  constexpr size_t piece = PCOMMS_FRAME_DATA_SIZE - 1;
  for (size_t left = strlen(text); left > 0;) {
    size_t n = left < piece ? left : piece;
    device_send(DEVICE_FRAME_SERIAL, text, n, false);
    text += n;
    left -= n;
  }
}

// device_connected_enter does not reset this flag, so it keeps its value over a new connection
// until the setter is called.
bool controller_device_attached_reported() { return c.attached_reported; }

void controller_device_set_attached_reported(bool reported) { c.attached_reported = reported; }
