// The four lanes: a running stream, its own thread and one encode or decode
// process. Every send to a process happens under the lane's state
// condition with the state test, so nothing reaches a process being torn
// down.

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/media/softphone_video/vm_engine.h"

vm_lane vm_camera_encoder, vm_pc_encoder, vm_video_decoder, vm_pc_decoder;

namespace {

const char *prefix_of(const vm_lane *lane) {
  if (lane->is_encoder) return lane->is_pc ? "PC-encoder" : "Camera-encoder";
  return lane->is_pc ? "PC-decoder" : "Video-decoder";
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void update_config(vm_lane *lane, const vm_stream_descriptor *d, const uint8_t *config, uint32_t size) {
  os_lock_obtain(&lane->config_lock);
  lane->descriptor = *d;
  memset(&lane->config, 0, sizeof lane->config);
  if (size > 0 && codec_config_parse(&lane->config, config, size) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VM, "Invalid config received (see previous error messages for detail). Continuing anyway.");
    memset(&lane->config, 0, sizeof lane->config);
  }
  os_lock_release(&lane->config_lock);
}

video_process_config_msg_t config_message(vm_lane *lane, uint32_t type) {
  video_process_config_msg_t m{};
  video_process_msg_header(&m, type);
  os_lock_obtain(&lane->config_lock);
  m.codec_id = lane->descriptor.codec;
  m.config = lane->config;
  m.encrypted = lane->descriptor.encrypted != 0;
  memcpy(m.key, lane->descriptor.key, sizeof m.key);
  os_lock_release(&lane->config_lock);
  return m;
}

void set_state(vm_lane *lane, int32_t state) {
  os_cond_obtain(&lane->state_cond);
  lane->state = state;
  os_cond_broadcast(&lane->state_cond);
  os_cond_release(&lane->state_cond);
}

// With the state condition held.
void wait_while_starting(vm_lane *lane) {
  while (lane->state == VM_ENCODER_STARTING) os_cond_wait(&lane->state_cond);
}

void send_empty(vm_lane *lane, uint32_t type) {
  video_process_empty_msg_t m{};
  video_process_msg_header(&m, type);
  voodoo_pin_send(lane->pin, &m);
}

bool encoder_live(const vm_lane *lane) {
  return lane->state == VM_ENCODER_INITIALISED || lane->state == VM_ENCODER_STARTED;
}

// ---- encoder

error_code alloc_packet(uint8_t **data, uint32_t *size, void **handle) {
  auto *frame = static_cast<uint8_t *>(small_alloc(PCOMMS_FRAME_SIZE));
  if (frame == nullptr) return ERROR_OUT_OF_MEMORY;
  *data = frame + PCOMMS_FRAME_HEADER_SIZE;
  *size = PCOMMS_FRAME_DATA_SIZE;
  *handle = frame;
  return ERROR_SUCCESS;
}

void free_packet(uint8_t *, void *handle) { small_free(handle); }

void encoder_out(voodoo_pin_t *, const void *message, void *context) {
  auto *lane = static_cast<vm_lane *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  if (h->type == VIDEO_ENCODE_MSG_STATS) {
    vm_overseer_post_encoder_stats(lane->is_pc, static_cast<const video_encode_stats_msg_t *>(message));
    return;
  }
  if (h->type != VIDEO_ENCODE_MSG_PACKET) return;
  const auto *m = static_cast<const video_encode_packet_msg_t *>(message);
  auto *frame = static_cast<uint8_t *>(m->handle);
  memset(frame, 0, PCOMMS_FRAME_HEADER_SIZE);
  frame[2] = 1;
  frame[4] = 80;
  frame[5] = static_cast<uint8_t>(lane->stream_id);
  const uint16_t length = static_cast<uint16_t>(m->length);
  memcpy(frame + 6, &length, 2);
  const int64_t us = m->timestamp / time_internal_clock_mhz;
  const int64_t delay_us = m->timestamp > 0 ? (time_internal_clock() - m->timestamp) / time_internal_clock_mhz : 0;
  const uint32_t secs = static_cast<uint32_t>(us / 1000000), micros = static_cast<uint32_t>(us % 1000000),
                 delay = static_cast<uint32_t>(delay_us);
  memcpy(frame + 8, &secs, 4);
  memcpy(frame + 12, &micros, 4);
  memcpy(frame + 16, &delay, 4);
  QZ_TRACE(DEBUG_VM, "Sending stream %d ts %u.%06u delay %u sz %u.", lane->stream_id, secs, micros, delay, m->length);
  pcomms *pc = vm_get_pcomms();
  if (pc != nullptr) pcomms_send(pc, frame, -1);
  small_free(frame);
}

void *encoder_thread(void *argument) {
  auto *lane = static_cast<vm_lane *>(argument);
  voodoo_process_t *p = &lane->process;
  int line = 0;
  error_code err = voodoo_process_create_with_debug_prefix(p, VOODOO_KIND_ENCODE, prefix_of(lane));
  bool created = err == ERROR_SUCCESS;
  if (err == ERROR_SUCCESS && (err = voodoo_pin_get(p, 0, &lane->pin)) != ERROR_SUCCESS) line = __LINE__;
  if (err == ERROR_SUCCESS &&
      ((err = voodoo_process_set_parameter_pointer(p, "alloc_packet_func", reinterpret_cast<void *>(alloc_packet))) !=
           ERROR_SUCCESS ||
       (err = voodoo_process_set_parameter_pointer(p, "free_packet_func", reinterpret_cast<void *>(free_packet))) !=
           ERROR_SUCCESS ||
       (err = voodoo_process_set_parameter(p, "accounting", "1")) != ERROR_SUCCESS ||
       (err = voodoo_process_set_parameter(p, "run_until_stopped", "1")) != ERROR_SUCCESS))
    line = __LINE__;
  if (err == ERROR_SUCCESS) {
    video_process_config_msg_t m = config_message(lane, VIDEO_ENCODE_MSG_CONFIGURE);
    voodoo_pin_send(lane->pin, &m);
    voodoo_pin_t *pout = nullptr;
    voodoo_pout_get(p, 0, &pout);
    voodoo_pin_register(pout, encoder_out, lane);
    if ((err = voodoo_process_init(p)) != ERROR_SUCCESS) line = __LINE__;
  } else if (line == 0) {
    line = __LINE__;
  }
  if (err != ERROR_SUCCESS) {
    if (created) voodoo_process_destroy(p);
    QZ_ERROR(DEBUG_VM, "Encoder start failed on line %d: %p{error}", line, &err);
    set_state(lane, VM_ENCODER_START_FAILED);
    return nullptr;
  }
  set_state(lane, VM_ENCODER_INITIALISED);
  err = voodoo_process_next(p);
  if (err != ERROR_END_OF_FILE) {
    QZ_ERROR(DEBUG_VM, "Encode failed: error %d", static_cast<int>(err));
    if (lane->is_pc) vm_capture_send_pc_stopped(lane->stream_id);
  }
  set_state(lane, VM_ENCODER_FINISHED);
  voodoo_process_destroy(p);
  return nullptr;
}

// ---- decoder

void decoder_free_packet(uint8_t *, void *handle) { small_free(handle); }

void decoder_out(voodoo_pin_t *, const void *message, void *context) {
  auto *lane = static_cast<vm_lane *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  const auto stream = static_cast<uint8_t>(lane->stream_id);
  switch (h->type) {
    case VIDEO_DECODE_MSG_RTCP: {
      const auto *m = static_cast<const video_process_rtcp_msg_t *>(message);
      if (m->length <= PCOMMS_FRAME_DATA_SIZE) vm_pcomms_send(81, stream, m->data, static_cast<uint16_t>(m->length));
      break;
    }
    case VIDEO_DECODE_MSG_IMAGE:
      vm_display_store_put(lane->store, static_cast<const video_process_image_msg_t *>(message)->image);
      break;
    case VIDEO_DECODE_MSG_VIDEO_DELAY: {
      uint8_t payload[4];
      put_be32(payload, static_cast<const video_decode_u32_msg_t *>(message)->value);
      vm_pcomms_send(52, stream, payload, 4);
      break;
    }
    case VIDEO_DECODE_MSG_RECEIVING: {
      uint8_t payload[4] = {0, 0, 0, static_cast<uint8_t>(static_cast<const video_decode_u32_msg_t *>(message)->value)};
      vm_pcomms_send(55, stream, payload, 4);
      break;
    }
    case VIDEO_DECODE_MSG_UPDATE_LIMIT:
      break;
    case VIDEO_DECODE_MSG_STATS: {
      const auto *s = static_cast<const video_decode_stats_msg_t *>(message);
      vm_overseer_post_decoder_stats(lane->is_pc, s);
      const int64_t d[6] = {s->packet_delay_average, s->packet_delay_min,    s->packet_delay_max,
                            s->target_delay_average, s->target_delay_min, s->target_delay_max};
      uint8_t payload[24];
      for (int i = 0; i < 6; i++) put_be32(payload + 4 * i, vm_ticks_to_ms(d[i]));
      vm_pcomms_send(228, stream, payload, 24);
      break;
    }
    case VIDEO_DECODE_MSG_FAST_UPDATE:
      vm_pcomms_send(53, stream, nullptr, 0);
      break;
    default:
      QZ_ERROR(DEBUG_VM, "decoder CB: type %d", static_cast<int>(h->type));
      break;
  }
}

void *decoder_thread(void *argument) {
  auto *lane = static_cast<vm_lane *>(argument);
  voodoo_process_t *p = &lane->process;
  vm_display_store_start(lane->store, lane->stream_id);
  int line = 0;
  error_code err = voodoo_process_create_with_debug_prefix(p, VOODOO_KIND_DECODE, prefix_of(lane));
  const bool created = err == ERROR_SUCCESS;
  if (!created) line = __LINE__;
  if (err == ERROR_SUCCESS && (err = voodoo_pin_get(p, 0, &lane->pin)) != ERROR_SUCCESS) line = __LINE__;
  if (err == ERROR_SUCCESS &&
      ((err = voodoo_process_set_parameter_pointer(p, "free_packet_func",
                                                   reinterpret_cast<void *>(decoder_free_packet))) != ERROR_SUCCESS ||
       (err = voodoo_process_set_parameter(p, "run_until_stopped", "1")) != ERROR_SUCCESS ||
       (err = voodoo_process_set_parameter(p, "accounting", "1")) != ERROR_SUCCESS))
    line = __LINE__;
  if (err == ERROR_SUCCESS) {
    video_process_config_msg_t m = config_message(lane, VIDEO_DECODE_MSG_CONFIGURE);
    voodoo_pin_send(lane->pin, &m);
    voodoo_pin_t *pout = nullptr;
    voodoo_pout_get(p, 0, &pout);
    voodoo_pin_register(pout, decoder_out, lane);
    if ((err = voodoo_process_init(p)) != ERROR_SUCCESS) line = __LINE__;
  }
  if (err != ERROR_SUCCESS) {
    if (created) voodoo_process_destroy(p);
    vm_display_store_stop(lane->store);
    QZ_ERROR(DEBUG_VM, "Decoder start failed on line %d: error %p{error}", line, &err);
    set_state(lane, VM_DECODER_START_FAILED);
    return nullptr;
  }
  set_state(lane, VM_DECODER_RUNNING);
  vm_pcomms_send(54, static_cast<uint8_t>(lane->stream_id), nullptr, 0);
  QZ_WARN(DEBUG_VM, "sent ACK RX");
  err = voodoo_process_next(p);
  if (err != ERROR_END_OF_FILE) QZ_ERROR(DEBUG_VM, "Decoder finished with unexpected error %p{error}", &err);
  set_state(lane, VM_DECODER_FINISHED);
  vm_display_store_stop(lane->store);
  voodoo_process_destroy(p);
  return nullptr;
}

void lane_teardown(vm_lane *lane) {
  qz_thread_join(lane->thread, nullptr);
  set_state(lane, VM_ENCODER_IDLE);
  lane->stream_id = -1;
  lane->pin = nullptr;
}

bool start_thread(vm_lane *lane, qz_thread_function fn, const char *name) {
  if (qz_thread_create(&lane->thread, fn, lane, name, -1) == ERROR_SUCCESS) return true;
  const error_code err = ERROR_INSUFFICIENT_RESOURCES;
  if (lane->is_encoder)
    QZ_ERROR(DEBUG_VM, "Encoder initialise failed on line %d: %p{error}", __LINE__, &err);
  else
    QZ_ERROR(DEBUG_VM, "Decoder initialise failed on line %d: %p{error}", __LINE__, &err);
  set_state(lane, VM_ENCODER_IDLE);
  return false;
}

// With the state condition held: waits out a start and answers whether the
// process may take messages.
bool lock_live(vm_lane *lane) {
  os_cond_obtain(&lane->state_cond);
  wait_while_starting(lane);
  return lane->is_encoder ? encoder_live(lane) : lane->state == VM_DECODER_RUNNING;
}

}  // namespace

uint32_t vm_ticks_to_ms(int64_t ticks) {
  return static_cast<uint32_t>(ticks * 1000 / time_internal_clock_mhz / 1000000);
}

void vm_lanes_init() {
  vm_lane *lanes[4] = {&vm_camera_encoder, &vm_pc_encoder, &vm_video_decoder, &vm_pc_decoder};
  for (int i = 0; i < 4; i++) {
    vm_lane *lane = lanes[i];
    memset(static_cast<void *>(lane), 0, sizeof *lane);
    lane->stream_id = -1;
    lane->is_encoder = i < 2;
    lane->is_pc = i % 2 == 1;
    os_cond_init(&lane->state_cond);
    os_lock_init(&lane->config_lock);
  }
}

bool vm_lane_idle(const vm_lane *lane) {
  // The lane's own thread moves the state under the condition's lock.
  auto *l = const_cast<vm_lane *>(lane);
  os_cond_obtain(&l->state_cond);
  const bool idle = l->state == VM_ENCODER_IDLE;
  os_cond_release(&l->state_cond);
  return idle;
}

void vm_encoder_initialise(vm_lane *lane, vm_capture_context *capture, const vm_stream_descriptor *d,
                           const uint8_t *config, uint32_t size, bool is_pc) {
  os_cond_obtain(&lane->state_cond);
  wait_while_starting(lane);
  const int32_t state = lane->state;
  os_cond_release(&lane->state_cond);
  if (!d->valid || state != VM_ENCODER_IDLE) {
    if (encoder_live(lane)) {
      update_config(lane, d, config, size);
      if (lock_live(lane)) {
        video_process_config_msg_t m = config_message(lane, VIDEO_ENCODE_MSG_CONFIGURE);
        voodoo_pin_send(lane->pin, &m);
      }
      os_cond_release(&lane->state_cond);
    }
  } else {
    lane->stream_id = static_cast<int32_t>(d->stream_id);
    lane->is_pc = is_pc;
    lane->capture = capture;
    set_state(lane, VM_ENCODER_STARTING);
    update_config(lane, d, config, size);
    if (!start_thread(lane, encoder_thread, "Video Encoder")) return;
  }
  if (d->started) vm_encoder_start(lane);
}

void vm_encoder_start(vm_lane *lane) {
  os_cond_obtain(&lane->state_cond);
  wait_while_starting(lane);
  if (lane->state != VM_ENCODER_INITIALISED) {
    os_cond_release(&lane->state_cond);
    return;
  }
  send_empty(lane, VIDEO_ENCODE_MSG_START);
  lane->state = VM_ENCODER_STARTED;
  os_cond_broadcast(&lane->state_cond);
  os_cond_release(&lane->state_cond);
  vm_capture_set_encoder(lane->capture, lane);
  vm_overseer_encoder_started(lane->is_pc);
}

void vm_encoder_stop(vm_lane *lane) {
  os_cond_obtain(&lane->state_cond);
  wait_while_starting(lane);
  if (lane->state == VM_ENCODER_IDLE) {
    os_cond_release(&lane->state_cond);
    return;
  }
  // Pictures stop before the process does.
  os_cond_release(&lane->state_cond);
  vm_capture_set_encoder(lane->capture, nullptr);
  os_cond_obtain(&lane->state_cond);
  if (encoder_live(lane)) {
    send_empty(lane, VIDEO_ENCODE_MSG_STOP);
    while (lane->state != VM_ENCODER_FINISHED) os_cond_wait(&lane->state_cond);
  }
  os_cond_release(&lane->state_cond);
  lane_teardown(lane);
  vm_overseer_encoder_stopped(lane->is_pc);
}

void vm_encoder_frame(vm_lane *lane, image_t *picture) {
  if (lock_live(lane)) {
    video_process_image_msg_t m{};
    video_process_msg_header(&m, VIDEO_ENCODE_MSG_IMAGE);
    m.image = picture;
    voodoo_pin_send(lane->pin, &m);
  }
  os_cond_release(&lane->state_cond);
}

void vm_encoder_rtcp(vm_lane *lane, const uint8_t *rtcp, uint32_t length) {
  if (lock_live(lane)) {
    video_process_rtcp_msg_t m{};
    video_process_msg_header(&m, VIDEO_ENCODE_MSG_RTCP);
    m.data = rtcp;
    m.length = length;
    voodoo_pin_send(lane->pin, &m);
  }
  os_cond_release(&lane->state_cond);
}

void vm_encoder_fast_update(vm_lane *lane) {
  if (lock_live(lane)) send_empty(lane, VIDEO_ENCODE_MSG_FAST_UPDATE);
  os_cond_release(&lane->state_cond);
}

namespace {
error_code lane_stats(vm_lane *lane, uint32_t out[4]) {
  memset(out, 0, 4 * sizeof(uint32_t));
  if (lane->state == VM_ENCODER_IDLE) return ERROR_UNKNOWN;
  error_code err = ERROR_UNKNOWN;
  if (lock_live(lane)) {
    video_media_stats_t st{};
    err = voodoo_process_get_parameter(&lane->process, "media_stats", &st, sizeof st);
    out[0] = static_cast<uint32_t>(lane->stream_id);
    out[1] = st.width;
    out[2] = st.height;
    out[3] = st.fps;
  }
  os_cond_release(&lane->state_cond);
  return err;
}
}  // namespace

error_code vm_encoder_get_stats(vm_lane *lane, uint32_t out[4]) { return lane_stats(lane, out); }
error_code vm_decoder_get_stats(vm_lane *lane, uint32_t out[4]) { return lane_stats(lane, out); }

void vm_decoder_initialise(vm_lane *lane, vm_display_store *store, const vm_stream_descriptor *d,
                           const uint8_t *config, uint32_t size, bool is_pc) {
  os_cond_obtain(&lane->state_cond);
  wait_while_starting(lane);
  const int32_t state = lane->state;
  os_cond_release(&lane->state_cond);
  if (!d->valid || state != VM_DECODER_IDLE) {
    if (state == VM_DECODER_RUNNING) {
      update_config(lane, d, config, size);
      video_process_config_msg_t m = config_message(lane, VIDEO_DECODE_MSG_CONFIGURE);
      if (lock_live(lane)) voodoo_pin_send(lane->pin, &m);
      os_cond_release(&lane->state_cond);
    }
    return;
  }
  lane->stream_id = static_cast<int32_t>(d->stream_id);
  lane->is_pc = is_pc;
  lane->store = store;
  set_state(lane, VM_DECODER_STARTING);
  update_config(lane, d, config, size);
  if (start_thread(lane, decoder_thread, "Video Decoder")) vm_overseer_decoder_started(lane->is_pc);
}

void vm_decoder_stop(vm_lane *lane) {
  os_cond_obtain(&lane->state_cond);
  wait_while_starting(lane);
  if (lane->state == VM_DECODER_IDLE) {
    os_cond_release(&lane->state_cond);
    return;
  }
  if (lane->state == VM_DECODER_RUNNING) {
    send_empty(lane, VIDEO_DECODE_MSG_STOP);
    while (lane->state != VM_DECODER_FINISHED) os_cond_wait(&lane->state_cond);
  }
  os_cond_release(&lane->state_cond);
  lane_teardown(lane);
  vm_overseer_decoder_stopped(lane->is_pc);
}

void vm_decoder_rtp(vm_lane *lane, uint8_t *frame) {
  uint16_t length = 0;
  memcpy(&length, frame + 6, 2);
  os_cond_obtain(&lane->state_cond);
  if (lane->state == VM_DECODER_RUNNING) {
    video_decode_packet_msg_t m{};
    video_process_msg_header(&m, VIDEO_DECODE_MSG_PACKET);
    m.data = frame + PCOMMS_FRAME_HEADER_SIZE;
    m.length = length;
    m.handle = frame;
    voodoo_pin_send(lane->pin, &m);
    frame = nullptr;
  }
  os_cond_release(&lane->state_cond);
  if (frame != nullptr) small_free(frame);
}

void vm_decoder_set_lipsync_target(vm_lane *lane, uint32_t target) {
  os_cond_obtain(&lane->state_cond);
  if (lane->state == VM_DECODER_RUNNING) {
    video_process_value_msg_t m{};
    video_process_msg_header(&m, VIDEO_DECODE_MSG_TARGET);
    m.value = target;
    voodoo_pin_send(lane->pin, &m);
  }
  os_cond_release(&lane->state_cond);
}

void vm_decoder_set_audio_delay(vm_lane *lane, int32_t delay_ms) {
  os_cond_obtain(&lane->state_cond);
  if (lane->state == VM_DECODER_RUNNING) {
    video_process_value_msg_t m{};
    video_process_msg_header(&m, VIDEO_DECODE_MSG_AUDIO_DELAY);
    m.value = delay_ms;
    voodoo_pin_send(lane->pin, &m);
  }
  os_cond_release(&lane->state_cond);
}
