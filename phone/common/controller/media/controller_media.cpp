// The media controller's step: audio configuration, statistics, the media
// streams, the headset, and the call state, layouts and mutes of the
// attached device.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_be32.h"
#include "phone/common/controller/controller_media_tones.h"
#include "phone/common/controller/device/controller_device.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/media/controller_media.h"
#include "phone/common/controller/media/controller_media_internal.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/media/media_stream.h"
#include "phone/media/phone_media.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_stats.h"

namespace {

// Each update compares the phone model with remembered state and passes on what differs: stream
// settings to the media engine through one shared configuration, call state, layouts and mutes to
// the attached device as frames. The memory is spread over the changed marks of the streams, the
// state struct here and the sent part of the device record, so a pass without changes configures
// and sends nothing. Playing a message takes the engine over, and stream configuration rests until
// it is stopped. controller_media_create() resets this state and opens the headset file, and
// belongs before the first update.
constexpr const char *HEADSET_PATH = "/proc/headset";
constexpr int64_t HEADSET_PERIOD_MS = 250;

enum : uint8_t {
  FRAME_CALL_STATE = 32,
  FRAME_VIDEO_MUTE = 56,
  FRAME_AUDIO_MUTE = 70,
};

// There is one instance for the program. started means that the engine holds a configuration made
// from the model's streams, and headset_fd is -1 while closed. controller_media_create() leaves
// audio_io_forced_open and headset_path as they are.
struct media_state {
  phone_media_config_t config;
  bool started;
  bool message_playing;
  bool audio_io_forced_open;
  const char *headset_path = HEADSET_PATH;
  int headset_fd = -1;
  bool headset_detection_disabled;
  bool headset_attached;
  qz_time next_headset_check;
} m;

media_stream_t *stream(int which) { return &model_get_phone()->streams[which]; }

bool any_stream_on() {
  for (int i = 0; i < MODEL_STREAM_COUNT; i++)
    if (stream(i)->valid) return true;
  return false;
}

bool any_stream_updated() {
  for (int i = 0; i < MODEL_STREAM_COUNT; i++)
    if (stream(i)->changed) return true;
  return false;
}

void clear_updated_marks() {
  for (int i = 0; i < MODEL_STREAM_COUNT; i++) stream(i)->changed = 0;
}

// The configuration keeps pointers into the given array, which must therefore outlive it. The on
// flags are computed once, at this call, so they go stale if a stream's valid flag changes
// afterwards.
void point_config_at(media_stream_t *s) {
  m.config.audio_rx = &s[MODEL_STREAM_AUDIO_RX];
  m.config.audio_tx = &s[MODEL_STREAM_AUDIO_TX];
  m.config.video_rx = &s[MODEL_STREAM_VIDEO_RX];
  m.config.video_tx = &s[MODEL_STREAM_VIDEO_TX];
  m.config.video_pc = &s[MODEL_STREAM_PC];
  m.config.audio_on = m.config.audio_rx->valid || m.config.audio_tx->valid;
  m.config.video_on = m.config.video_rx->valid || m.config.video_tx->valid || m.config.video_pc->valid;
  m.config.playout_event_id = 0;
  m.config.playback = 0;
}

void stop_media() {
  // Static because the configuration still points at these streams after the function returns.
  static media_stream_t cleared[MODEL_STREAM_COUNT];
  for (media_stream_t &s : cleared) {
    model_reset_media_stream(&s);
    s.changed = 1;
  }
  point_config_at(cleared);
  phone_media_update_config(&m.config);
  m.started = false;
}

// Streams appearing for the first time get a full configuration, later ones an update when a
// stream is marked as changed. When the last stream goes, the engine is stopped once, as
// stop_media() clears started.
void media_config_step() {
  if (m.message_playing) return;
  if (!any_stream_on()) {
    if (m.started) stop_media();
    return;
  }
  if (!m.started) {
    point_config_at(model_get_phone()->streams);
    media_stats_reset();
    if (m.config.audio_on || m.config.video_on) {
      phone_media_update_config(&m.config);
      m.started = true;
    }
    // The configuration just made covers the marked changes; marks left standing would cause a
    // second, equal update on the next pass.
    clear_updated_marks();
    return;
  }
  point_config_at(model_get_phone()->streams);
  if (any_stream_updated()) {
    phone_media_update_config(&m.config);
    clear_updated_marks();
  }
}

void headset_close() {
  if (m.headset_fd >= 0) close(m.headset_fd);
  m.headset_fd = -1;
}

// Checks at most once in 250 ms. If a read fails the file is closed, and the next check that is
// due opens it again.
void headset_step() {
  if (m.headset_detection_disabled) return;
  qz_time now = time_internal_clock();
  if (now < m.next_headset_check) return;
  m.next_headset_check = now + qz_dur_from_ms(HEADSET_PERIOD_MS);
  if (m.headset_fd < 0) m.headset_fd = open(m.headset_path, O_RDONLY | O_CLOEXEC);
  if (m.headset_fd < 0) return;
  char text[256];
  // Reading at offset 0 gets the current content each time without a seek. One byte is held back
  // for the terminating zero.
  ssize_t n = pread(m.headset_fd, text, sizeof text - 1, 0);
  if (n < 0) {
    headset_close();
    return;
  }
  text[n] = 0;
  // The newline is part of the match, so any other content, an empty file included, counts as not
  // attached.
  bool attached = strcmp(text, "attached\n") == 0;
  if (attached == m.headset_attached) return;
  QZ_INFO(DEBUG_PHONE, attached ? "Headset has been attached" : "Headset has been removed");
  m.headset_attached = attached;
  controller_pbx_update_headset(attached ? 1 : 0);
}

// The highest byte goes first: 6 becomes 0, 0, 0, 6. Nothing is returned, so callers step on by 4
// themselves.
void controller_put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

const model_call_t *incoming_call() {
  for (const model_call_t *c = model_get_first_call(); c; c = model_get_next_call(c))
    if (c->evsip_state == CALL_STATE_RINGING) return c;
  return nullptr;
}

// States 4, 5 and 6 go out unchanged and 3 goes out as 1. For 1 and 2 a ringing call found in the
// list takes precedence: 6 is sent with that call's video, otherwise 1. No call, or another state,
// gives 0 and 0.
void device_call_state() {
  const model_call_t *call = model_get_phone()->active_call;
  uint32_t state = 0, availability = 0;
  uint32_t s = call ? call->evsip_state : 0;
  if (s == 4 || s == 5 || s == 6) {
    state = s;
    availability = call->has_video;
  } else if (s == 1 || s == 2) {
    const model_call_t *incoming = incoming_call();
    if (incoming) call = incoming;
    state = incoming ? 6 : 1;
    availability = call->has_video;
  } else if (s == 3) {
    state = 1;
    availability = call->has_video;
  }
  controller_device_sent *sent = &controller_device_get_record()->sent;
  // The valid flag lets a first state of 0 be sent, which a cleared record would otherwise seem to
  // hold already.
  if (sent->call_state_valid && sent->call_state == state && sent->video_availability == availability) return;
  QZ_INFO(DEBUG_PHONE, "VM Call State (state=%u)", state);
  uint8_t payload[8];
  controller_put_be32(payload, state);
  controller_put_be32(payload + 4, availability);
  if (!controller_device_send_frame(FRAME_CALL_STATE, payload, sizeof payload)) return;
  sent->call_state_valid = true;
  sent->call_state = state;
  sent->video_availability = availability;
}

// Serves both mutes; the caller passes the flag as 0 or 1 along with the fields that remember it.
// Those are written after a successful send, so a failed one is repeated on the next step.
void device_mute(uint8_t type, const char *format, uint32_t flag, bool *valid, uint32_t *last) {
  if (*valid && *last == flag) return;
  QZ_INFO(DEBUG_PHONE, format, flag);
  uint8_t payload[4];
  controller_put_be32(payload, flag);
  if (!controller_device_send_frame(type, payload, sizeof payload)) return;
  *valid = true;
  *last = flag;
}

// Each part remembers what it sent by itself, so a frame that fails does not hold back the ones
// after it.
void device_step() {
  if (model_get_phone()->attached_device == 0) return;
  device_call_state();
  media_layouts_step();
  const model_phone_t *phone = model_get_phone();
  controller_device_sent *sent = &controller_device_get_record()->sent;
  device_mute(FRAME_AUDIO_MUTE, "VM audio muted (muted=%u)", phone->audio_mute != 0, &sent->audio_mute_valid,
              &sent->audio_mute);
  device_mute(FRAME_VIDEO_MUTE, "VM video muted (muted=%u)", phone->video_mute != 0, &sent->video_mute_valid,
              &sent->video_mute);
}

}  // namespace

bool controller_media_create() {
  m.started = false;
  m.message_playing = false;
  headset_close();
  m.headset_detection_disabled = false;
  m.headset_attached = false;
  m.next_headset_check = 0;
  m.headset_fd = open(m.headset_path, O_RDONLY | O_CLOEXEC);
  // Failing to open the file here is not an error: detection stays off until the next create, and
  // the headset counts as attached. An open that fails later, in headset_step(), is simply tried
  // again.
  if (m.headset_fd < 0) {
    QZ_WARN(DEBUG_PHONE, "Failed to start headset detection (force headset on)");
    m.headset_detection_disabled = true;
    m.headset_attached = true;
  }
  controller_device_sent_reset();
  media_tones_create();
  return true;
}

void controller_media_update() {
  media_update_audio_config();
  // This sees started as the previous pass left it, so streams configured in this pass reach the
  // statistics from the next one on.
  media_stats_step(m.started);
  media_config_step();
  // Changes during a lost connection are not missed, since both steps compare with what was last
  // reported.
  if (controller_evsip_is_connected()) {
    headset_step();
    device_step();
  }
  phone_media_update();
}

void controller_media_force_audio_io_open(bool flag) {
  m.audio_io_forced_open = flag;
  // Nothing may step the controller for a long while after the request (the
  // preferences closed on an idle phone): the devices follow it at once.
  media_update_audio_config();
}
bool controller_media_audio_io_forced_open() { return m.audio_io_forced_open; }

void controller_media_suppress_dial_tone() {}

uint32_t controller_media_get_audio_device() { return AUDIO_DEVICE_SPEAKER; }
uint32_t controller_media_get_ringing_device() { return AUDIO_DEVICE_SPEAKER; }
uint32_t controller_media_get_idle_device() { return AUDIO_DEVICE_SPEAKER; }
uint32_t controller_media_get_volume() { return controller_volume_get_for_device(AUDIO_DEVICE_SPEAKER); }

// The pointer is kept and not the text, so the string must live as long as it is in use. The path
// takes effect at the next open; null brings back the default.
void controller_media_set_headset_path(const char *path) { m.headset_path = path ? path : HEADSET_PATH; }
bool controller_media_headset_attached() { return m.headset_attached; }

void controller_media_start_messages(uint32_t server_ip, const char *path, int pipe_fd) {
  // Set before playback starts, so that media_config_step() leaves the engine to the message.
  m.message_playing = true;
  // The fetch follows the service connections: through tunnel 0 once the
  // tunnel is up, else direct.
  phone_media_start_messages(server_ip, net_get_qzink_stack() != nullptr, path, pipe_fd);
  tunnel_increase_stbc_tunnel_stats_reporting(1);
}
// With started cleared, streams that are still valid get a full configuration on the next update,
// even if none of them is marked as changed.
void controller_media_stop_messages() {
  m.started = false;
  m.message_playing = false;
  phone_media_stop_messages();
}
void controller_media_pause_messages() { phone_media_pause_messages(); }
void controller_media_resume_messages() { phone_media_resume_messages(); }
void controller_media_seek_messages(int percent) { phone_media_seek_messages(percent); }
bool controller_media_get_audio_playout_ts(int64_t *out) { return phone_media_get_audio_playout_ts(out); }
int32_t controller_media_messages_video_ahead_ms() { return phone_media_messages_video_ahead_ms(); }
bool controller_media_playing_message() { return m.message_playing; }

int controller_media_get_mic_rms() { return phone_media_get_mic_rms(); }
