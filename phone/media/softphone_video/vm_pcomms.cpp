// The engine's side of the video link: it connects to the core as its video
// device, answers the handshake and follows every configuration and control
// frame on "Videomonitor main". Every length a frame states is checked
// against what the frame holds before anything behind it is read.

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"
#include "base/rtp/rtp.h"
#include "base/transport/pcomms_uds.h"
#include "codecs/video/generic/video_codec.h"
#include "phone/media/softphone_video/vm_engine.h"

namespace {

constexpr int SLOTS = 6;
constexpr uint32_t HELLO_BUILD = 136821;

struct link_state {
  pcomms pc;
  bool created;
  bool rate, allowed, enabled, ready;
  os_cond cond;
  bool camera_by_call, pc_capture_by_config;
  vm_stream_descriptor slots[SLOTS];
  uint8_t slot_config[SLOTS][PCOMMS_FRAME_DATA_SIZE];
  os_lock levels_lock;
  int32_t levels[3];
  qz_time last_attempt;
  debug_ratelimit bad_frames;
} g;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void stop_pc_capture_by_config() {
  if (!g.pc_capture_by_config) return;
  vm_capture_stop(vm_screen_capture);
  vm_capture_set_stream_id(vm_screen_capture, -1);
  g.pc_capture_by_config = false;
}

void link_lost() {
  vm_decoder_stop(&vm_video_decoder);
  vm_decoder_stop(&vm_pc_decoder);
  vm_encoder_stop(&vm_camera_encoder);
  vm_encoder_stop(&vm_pc_encoder);
  if (g.camera_by_call) {
    vm_capture_stop(vm_camera_capture);
    g.camera_by_call = false;
  }
  stop_pc_capture_by_config();
  g.ready = false;
}

void handshake(const uint8_t *frame, uint16_t length) {
  if (g.ready) {
    QZ_WARN(DEBUG_VM, "Got unexpected PCOMMS_MSG_RAW, size %u", length);
    return;
  }
  if (length < 8 || memcmp(frame + PCOMMS_FRAME_HEADER_SIZE, "VM_RESET", 8) != 0) {
    const error_code not_found = ERROR_NOT_FOUND;
    QZ_WARN(DEBUG_VM, "Failed to parse VM_RESET (%p{error})!", &not_found);
    return;
  }
  uint8_t hello[36] = {};
  put_be32(hello, 0x00FBAF00);
  put_be32(hello + 4, 1);
  put_be32(hello + 8, 19);
  put_be32(hello + 12, 0x00010000);
  put_be32(hello + 16, 0xE1142D00);
  put_be32(hello + 20, HELLO_BUILD);
  snprintf(reinterpret_cast<char *>(hello + 24), 12, "FAK3%06u", HELLO_BUILD);
  QZ_WARN(DEBUG_VM, "Sending VM_HELLO...");
  const error_code err = vm_pcomms_send(3, 255, hello, sizeof hello);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VM, "Failed to send VM_HELLO (%p{error})", &err);
    return;
  }
  QZ_WARN(DEBUG_VM, "Sending PC attached message.");
  uint8_t attached[4];
  put_be32(attached, 1);
  vm_pcomms_send(16, 255, attached, 4);
  QZ_WARN(DEBUG_VM, "PComms ready.");
  g.ready = true;
  // The list read when the engine started went out before the core could
  // take it, and an unchanged list is not sent again by itself.
  vm_capture_link_ready(vm_camera_capture);
}

vm_lane *decoder_for(uint8_t stream) {
  if (!vm_lane_idle(&vm_video_decoder) && vm_video_decoder.stream_id == stream) return &vm_video_decoder;
  if (vm_video_decoder.stream_id == stream) return nullptr;
  if (!vm_lane_idle(&vm_pc_decoder) && vm_pc_decoder.stream_id == stream) return &vm_pc_decoder;
  return nullptr;
}

vm_lane *encoder_for(uint8_t stream) {
  if (!vm_lane_idle(&vm_camera_encoder) && vm_camera_encoder.stream_id == stream) return &vm_camera_encoder;
  if (vm_camera_encoder.stream_id == stream) return nullptr;
  if (!vm_lane_idle(&vm_pc_encoder) && vm_pc_encoder.stream_id == stream) return &vm_pc_encoder;
  return nullptr;
}

void stats_reply(const uint8_t *frame) {
  uint32_t records[3][4];
  vm_encoder_get_stats(&vm_camera_encoder, records[0]);
  vm_decoder_get_stats(&vm_video_decoder, records[1]);
  if (!vm_lane_idle(&vm_pc_encoder))
    vm_encoder_get_stats(&vm_pc_encoder, records[2]);
  else
    vm_decoder_get_stats(&vm_pc_decoder, records[2]);
  uint8_t payload[48];
  for (int r = 0; r < 3; r++)
    for (int i = 0; i < 4; i++) put_be32(payload + 16 * r + 4 * i, records[r][i]);
  vm_pcomms_send(34, frame[5], payload, sizeof payload);
}

bool codec_known(const vm_stream_descriptor *d) {
  if (d->codec < VIDEO_CODEC_MAX) return true;
  QZ_WARN(DEBUG_VM, "Stream %u names codec id %u outside 0..14; its lane stays stopped.", d->stream_id, d->codec);
  return false;
}

void video_config(const uint8_t *payload, uint16_t length) {
  size_t at = 0;
  int n = 0;
  // A descriptor counts only when it and its configuration lie inside the payload.
  while (n < SLOTS && length - at >= VM_DESCRIPTOR_SIZE) {
    const uint8_t *p = payload + at;
    vm_stream_descriptor d{};
    d.valid = be32(p);
    d.direction = be32(p + 4);
    d.kind = be32(p + 8);
    d.stream_id = be32(p + 12);
    d.started = be32(p + 16);
    d.codec = be32(p + 20);
    d.encrypted = be32(p + 24);
    memcpy(d.key, p + 28, 16);
    d.config_size = be32(p + 44);
    if (d.config_size > length - at - VM_DESCRIPTOR_SIZE) {
      QZ_WARN(DEBUG_VM, "Stream descriptor %d claims %u configuration bytes past the payload; ignoring the rest.", n,
              d.config_size);
      break;
    }
    g.slots[n] = d;
    memcpy(g.slot_config[n], p + VM_DESCRIPTOR_SIZE, d.config_size);
    at += VM_DESCRIPTOR_SIZE + d.config_size;
    n++;
  }
  for (int i = n; i < SLOTS; i++) memset(&g.slots[i], 0, sizeof g.slots[i]);
  int video_rx = -1, pc_rx = -1, camera_tx = -1, pc_tx = -1;
  for (int i = 0; i < SLOTS; i++) {
    const vm_stream_descriptor &d = g.slots[i];
    if (!d.valid) continue;
    if (d.kind == 2 && d.direction == 2) video_rx = i;
    if (d.kind == 6 && d.direction == 2) pc_rx = i;
    if (d.kind == 2 && d.direction == 1) camera_tx = i;
    if (d.kind == 6 && d.direction == 1) pc_tx = i;
  }
  auto changed = [](const vm_lane *lane, int slot) {
    return slot >= 0 && lane->stream_id != static_cast<int32_t>(g.slots[slot].stream_id);
  };
  if (changed(&vm_video_decoder, video_rx)) vm_decoder_stop(&vm_video_decoder);
  if (changed(&vm_pc_decoder, pc_rx)) vm_decoder_stop(&vm_pc_decoder);
  if (changed(&vm_camera_encoder, camera_tx)) vm_encoder_stop(&vm_camera_encoder);
  if (changed(&vm_pc_encoder, pc_tx)) {
    vm_encoder_stop(&vm_pc_encoder);
    stop_pc_capture_by_config();
  }
  if (video_rx >= 0 && codec_known(&g.slots[video_rx]))
    vm_decoder_initialise(&vm_video_decoder, vm_display_store_for_layout(VM_LAYOUT_REMOTE_VIDEO), &g.slots[video_rx],
                          g.slot_config[video_rx], g.slots[video_rx].config_size, false);
  else
    vm_decoder_stop(&vm_video_decoder);
  if (camera_tx >= 0 && codec_known(&g.slots[camera_tx]))
    vm_encoder_initialise(&vm_camera_encoder, vm_camera_capture, &g.slots[camera_tx], g.slot_config[camera_tx],
                          g.slots[camera_tx].config_size, false);
  else
    vm_encoder_stop(&vm_camera_encoder);
  if (pc_tx >= 0 && codec_known(&g.slots[pc_tx])) {
    if (!g.pc_capture_by_config) {
      vm_capture_set_stream_id(vm_screen_capture, static_cast<int32_t>(g.slots[pc_tx].stream_id));
      vm_capture_start(vm_screen_capture);
      g.pc_capture_by_config = true;
    }
    vm_encoder_initialise(&vm_pc_encoder, vm_screen_capture, &g.slots[pc_tx], g.slot_config[pc_tx],
                          g.slots[pc_tx].config_size, true);
  } else {
    vm_encoder_stop(&vm_pc_encoder);
    stop_pc_capture_by_config();
  }
  if (pc_rx >= 0 && codec_known(&g.slots[pc_rx]))
    vm_decoder_initialise(&vm_pc_decoder, vm_display_store_for_layout(VM_LAYOUT_REMOTE_PC), &g.slots[pc_rx],
                          g.slot_config[pc_rx], g.slots[pc_rx].config_size, true);
  else
    vm_decoder_stop(&vm_pc_decoder);
}

// The least payload each type is read at.
uint16_t least_payload(uint8_t type) {
  switch (type) {
    case 51:
    case 56:
    case 59: return 4;
    case 32:
    case 57: return 8;
    case 72: return 12;
    case 19: return 0;  // refused with its own line
    default: return 0;
  }
}

bool frame_sane(const uint8_t *frame, uint16_t length) {
  const uint8_t type = frame[4];
  if (length > PCOMMS_FRAME_DATA_SIZE) {
    QZ_LOG_RATELIMIT(&g.bad_frames, DEBUG_VM, DEBUG_LEVEL_WARNING, "Dropping frame type %d: payload length %u",
                     type, length);
    return false;
  }
  if (length < least_payload(type)) {
    QZ_LOG_RATELIMIT(&g.bad_frames, DEBUG_VM, DEBUG_LEVEL_WARNING, "Dropping frame type %d: payload length %u too short",
                     type, length);
    return false;
  }
  if (type == 80) {
    rtp_header_t h;
    size_t header = length;
    if (length < RTP_FIXED_HEADER_SIZE || rtp_header_read(&h, frame + PCOMMS_FRAME_HEADER_SIZE, &header) != ERROR_SUCCESS ||
        header > length) {
      QZ_LOG_RATELIMIT(&g.bad_frames, DEBUG_VM, DEBUG_LEVEL_WARNING, "Dropping RTP frame of %u bytes: no whole header",
                       length);
      return false;
    }
  }
  return true;
}

void *vm_main(void *) {
  for (;;) {
    os_cond_obtain(&g.cond);
    while (!g.enabled) os_cond_wait(&g.cond);
    os_cond_release(&g.cond);
    const qz_time now = time_internal_clock();
    if (g.last_attempt != 0 && now - g.last_attempt < qz_dur_from_secs(1))
      time_sleep(g.last_attempt + qz_dur_from_secs(1) - now);
    g.last_attempt = time_internal_clock();
    if (pcomms_connect(&g.pc, -1) != ERROR_SUCCESS) continue;
    QZ_INFO(DEBUG_VM, "Video adjunct pcomms connected.");
    pcomms_frame_recv_loop(&g.pc, nullptr, vm_pcomms_frame_received, nullptr);
    link_lost();
  }
  return nullptr;
}

}  // namespace

pcomms *vm_get_pcomms() { return g.created ? &g.pc : nullptr; }

error_code vm_pcomms_create() {
  os_cond_init(&g.cond);
  os_lock_init(&g.levels_lock);
  g.allowed = true;
  debug_ratelimit_init(&g.bad_frames, qz_dur_from_secs(3));
  error_code err = pcomms_create(&g.pc, "unix_domain_socket");
  if (err != ERROR_SUCCESS) return err;
  char base[900];
  if ((err = mac_hollin2_socket_path_base(base, sizeof base)) != ERROR_SUCCESS) return err;
  pcomms_uds_params params{};
  params.role = PCOMMS_UDS_ROLE_CLIENT;
  for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++) {
    char path[1000];
    snprintf(path, sizeof path, "%s%d", base, i);
    if ((err = qz_sock_addr_construct_unix_path(&params.addresses[i], path)) != ERROR_SUCCESS) return err;
  }
  if ((err = pcomms_init(&g.pc, &params)) != ERROR_SUCCESS) return err;
  g.created = true;
  return ERROR_SUCCESS;
}

void vm_pcomms_start() {
  qz_thread thread;
  const error_code err = qz_thread_create(&thread, vm_main, nullptr, "Videomonitor main", -1);
  QZ_ASSERT(err == ERROR_SUCCESS, "qz_thread_create(Videomonitor main)");
}

void vm_pcomms_set_rate(bool positive) {
  if (positive == g.rate) return;
  g.rate = positive;
  vm_pcomms_update_video_connected_state();
}

void vm_pcomms_set_allowed(bool allowed) {
  g.allowed = allowed;
  vm_pcomms_update_video_connected_state();
}

void vm_pcomms_update_video_connected_state() {
  os_cond_obtain(&g.cond);
  if (g.rate && g.allowed) {
    if (!g.enabled) {
      QZ_INFO(DEBUG_VM, "Enable video adjunct");
      g.enabled = true;
    }
  } else if (g.enabled) {
    QZ_INFO(DEBUG_VM, "Disconnecting video adjunct");
    g.enabled = false;
    pcomms_disconnect(&g.pc);
  }
  os_cond_broadcast(&g.cond);
  os_cond_release(&g.cond);
}

error_code vm_pcomms_send(uint8_t type, uint8_t stream, const void *payload, uint16_t length) {
  if (!g.created || length > PCOMMS_FRAME_DATA_SIZE) return ERROR_INVALID_ARGUMENT;
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, type, stream};
  memcpy(frame + 6, &length, 2);
  if (length > 0) memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, payload, length);
  return pcomms_send(&g.pc, frame, -1);
}

void vm_get_audio_levels(int32_t levels[3]) {
  os_lock_obtain(&g.levels_lock);
  memcpy(levels, g.levels, sizeof g.levels);
  os_lock_release(&g.levels_lock);
}

int vm_pcomms_frame_received(void *, const uint8_t *frame, int) {
  uint16_t length = 0;
  memcpy(&length, frame + 6, 2);
  if (!frame_sane(frame, length)) return 0;
  const uint8_t type = frame[4], stream = frame[5];
  const uint8_t *payload = frame + PCOMMS_FRAME_HEADER_SIZE;
  switch (type) {
    case 1: {
      uint8_t pong[PCOMMS_FRAME_SIZE];
      memcpy(pong, frame, PCOMMS_FRAME_SIZE);
      pong[4] = 2;
      pcomms_send(&g.pc, pong, -1);
      break;
    }
    case 3:
      handshake(frame, length);
      break;
    case 18:
      vm_capture_update_device_list(vm_camera_capture);
      break;
    case 19:
      if (length >= sizeof(device_id_t)) {
        device_id_t id;
        memcpy(&id, payload, sizeof id);
        vm_capture_set_camera(vm_camera_capture, &id);
      } else {
        QZ_WARN(DEBUG_VM, "Invalid device_id_t selected: size is %zu < %zu", static_cast<size_t>(length),
                sizeof(device_id_t));
      }
      break;
    case 32: {
      const uint32_t state = be32(payload), availability = be32(payload + 4);
      QZ_INFO(DEBUG_VM, "Call state: %u, video availability: %u", state, availability);
      if (state != 0 && availability != 1) {
        if (!g.camera_by_call) {
          vm_capture_start(vm_camera_capture);
          g.camera_by_call = true;
        }
      } else if (g.camera_by_call) {
        vm_capture_stop(vm_camera_capture);
        g.camera_by_call = false;
      }
      break;
    }
    case 33:
      stats_reply(frame);
      break;
    case 48:
      video_config(payload, length);
      break;
    case 50:
      QZ_INFO(DEBUG_VM, "got layout; ignoring");
      break;
    case 51:
      if (vm_lane *lane = decoder_for(stream)) vm_decoder_set_lipsync_target(lane, be32(payload));
      break;
    case 53:
      if (vm_lane *lane = encoder_for(stream)) vm_encoder_fast_update(lane);
      break;
    case 56: {
      const uint32_t muted = be32(payload);
      QZ_INFO(DEBUG_VM, "Attempting to set video mute=%d", static_cast<int>(muted));
      vm_capture_set_video_mute(vm_camera_capture, muted != 0);
      break;
    }
    case 57: {
      int32_t frequency;
      memcpy(&frequency, payload, 4);
      vm_capture_set_power_line_frequency(vm_camera_capture, frequency);
      break;
    }
    case 59: {
      const auto delay = static_cast<int32_t>(be32(payload));
      if (!vm_lane_idle(&vm_video_decoder)) vm_decoder_set_audio_delay(&vm_video_decoder, delay);
      if (!vm_lane_idle(&vm_pc_decoder)) vm_decoder_set_audio_delay(&vm_pc_decoder, delay);
      break;
    }
    case 72:
      os_lock_obtain(&g.levels_lock);
      for (int i = 0; i < 3; i++) g.levels[i] = static_cast<int32_t>(be32(payload + 4 * i));
      os_lock_release(&g.levels_lock);
      break;
    case 80:
      if (vm_lane *lane = decoder_for(stream)) {
        auto *copy = static_cast<uint8_t *>(small_alloc(PCOMMS_FRAME_SIZE));
        if (copy == nullptr) break;
        memcpy(copy, frame, PCOMMS_FRAME_SIZE);
        vm_decoder_rtp(lane, copy);
      }
      break;
    case 81:
      if (vm_lane *lane = encoder_for(stream)) vm_encoder_rtcp(lane, payload, length);
      break;
    default:
      break;
  }
  return 0;
}
