// The camera and screen capture contexts. Requests arrive as queued
// messages and only the context's own thread applies them, so capture is
// started, stopped and reconfigured on one thread.

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ts_mqueue.h"
#include "base/qzc/os/alloc.h"
#include "codecs/io/desktop/xscreen.h"
#include "codecs/io/pipewire/pwscreen.h"
#include "codecs/video/voodoo/video_process_common.h"
#include "phone/media/softphone_video/vm_engine.h"

namespace {

constexpr int MESSAGES = 100;
constexpr size_t TEXT = 256;
constexpr uint32_t MUTED_CAPTURE_ID = 0x80000100u;

enum : uint32_t {
  MSG_START = 0,
  MSG_STOP = 1,
  MSG_SET_PARAMETER = 2,
  MSG_UPDATE_DEVICE_LIST = 3,
  MSG_ORIENTATION = 4,
  MSG_SET_CAMERA = 5,
  MSG_POWER_LINE = 6,
};

struct capture_msg {
  dlist_node link;
  uint32_t type;
  int32_t value;
  char name[TEXT];
  char text[TEXT];
};

image_t *g_muted;

}  // namespace

struct vm_capture_context {
  qz_thread thread;
  image_pool_t pool;
  uint8_t *pool_memory;
  size_t pool_size;
  bool is_pc;
  int32_t stream_id;
  os_cond lock;  // the context lock
  int32_t want_running;
  bool mute, auto_mute, active;
  char io_type[64];
  voodoo_process_t process;
  voodoo_pin_t *pin;
  int32_t status;
  vm_display_store *store;
  vm_lane *encoder;
  char source[TEXT];
  ts_mqueue queue;
  video_slot_pool_t slots;
  void *slot_memory;
  int32_t orientation;
  int32_t rate;
  device_id_t selected;
  bool device_selected;
  int32_t capture_id;
  int32_t power_line_frequency;
  os_lock list_lock;
  device_list_t list;
  // The link to the core came up: the next read sends the list even when
  // unchanged, since one sent before then never reached the core.
  bool resend;
  io_t lister;
  bool lister_created;
  qz_time retry_at;
  int32_t retries;
  char override_io[64];
  char override_params[TEXT];
  // Read by callers on other threads than the capture's.
  std::atomic<uint64_t> dropped;
};

vm_capture_context *vm_camera_capture, *vm_screen_capture;

namespace {

const char *name_of(const vm_capture_context *c) { return c->is_pc ? "PC" : "Camera"; }

void queue_message(vm_capture_context *c, uint32_t type, int32_t value = 0, const char *name = nullptr,
                   const char *text = nullptr) {
  auto *m = static_cast<capture_msg *>(video_slot_pool_take(&c->slots, false));
  QZ_ASSERT(m != nullptr, "Message queue full");
  m->type = type;
  m->value = value;
  snprintf(m->name, sizeof m->name, "%s", name ? name : "");
  snprintf(m->text, sizeof m->text, "%s", text ? text : "");
  ts_mqueue_push_i(&c->queue, 0, m);
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void send_device_list(const device_list_t *list) {
  const int32_t count = list->count < 0 ? 0 : (list->count > IO_MAX_DEVICES ? IO_MAX_DEVICES : list->count);
  static uint8_t bytes[16 + IO_MAX_DEVICES * sizeof(device_entry_t)];
  put_be32(bytes, list->generation);
  put_be32(bytes + 4, static_cast<uint32_t>(count));
  put_be32(bytes + 8, static_cast<uint32_t>(list->current_device));
  put_be32(bytes + 12, static_cast<uint32_t>(list->preferred_device));
  memcpy(bytes + 16, list->devices, count * sizeof(device_entry_t));
  const size_t total = 16 + count * sizeof(device_entry_t);
  for (size_t at = 0; at < total; at += PCOMMS_FRAME_DATA_SIZE) {
    const size_t n = total - at < PCOMMS_FRAME_DATA_SIZE ? total - at : PCOMMS_FRAME_DATA_SIZE;
    vm_pcomms_send(18, 255, bytes + at, static_cast<uint16_t>(n));
  }
}

void update_device_list(vm_capture_context *c) {
  if (c->is_pc || !c->lister_created) return;
  auto *fresh = static_cast<device_list_t *>(small_alloc(sizeof(device_list_t)));
  if (fresh == nullptr) return;
  memset(fresh, 0, sizeof *fresh);
  fresh->current_device = -1;
  io_get_parameter(&c->lister, "list_devices", fresh, sizeof *fresh);
  if (fresh->count < 0 || fresh->count > IO_MAX_DEVICES) fresh->count = 0;
  os_lock_obtain(&c->list_lock);
  const bool same = fresh->count == c->list.count && c->list.generation != 0 &&
                    memcmp(fresh->devices, c->list.devices, fresh->count * sizeof(device_entry_t)) == 0;
  if (!same) {
    fresh->current_device = -1;
    for (int i = 0; c->device_selected && i < fresh->count; i++)
      if (strcmp(fresh->devices[i].model, c->selected.model) == 0 && strcmp(fresh->devices[i].id, c->selected.id) == 0) {
        fresh->current_device = i;
        break;
      }
    fresh->generation = static_cast<int32_t>(c->list.generation) < 0 ? 1 : c->list.generation + 1;
    c->list = *fresh;
  }
  QZ_INFO(DEBUG_VM, "Video capture device list: %d entries, preferred %d, current %d, seq %d", c->list.count,
          c->list.preferred_device, c->list.current_device, static_cast<int>(c->list.generation));
  if (c->list.count == 0) c->device_selected = false;
  device_list_t copy = c->list;
  const bool send = !same || c->resend;
  c->resend = false;
  os_lock_release(&c->list_lock);
  small_free(fresh);
  if (send) {
    send_device_list(&copy);
    c->retries = 0;
    c->retry_at = 0;
  } else {
    c->retry_at = time_internal_clock() + qz_dur_from_secs(2 * c->retries + 2);
  }
}

void retry_due(vm_capture_context *c) {
  if (c->retry_at == 0 || time_internal_clock() < c->retry_at) return;
  c->retry_at = 0;
  c->retries++;
  if (c->retries <= 3) {
    QZ_WARN(DEBUG_VM, "Last capture device list update did not find a change, retrying.");
    queue_message(c, MSG_UPDATE_DEVICE_LIST);
  } else {
    c->retries = 0;
  }
}

void send_override(vm_capture_context *c, bool on) {
  video_capture_override_msg_t m{};
  video_process_msg_header(&m, VIDEO_CAPTURE_MSG_OVERRIDE);
  m.enable = on ? 1 : 0;
  m.image = on ? g_muted : nullptr;
  voodoo_pin_send(c->pin, &m);
}

error_code apply(vm_capture_context *c, capture_msg *m) {
  switch (m->type) {
    case MSG_START:
      c->want_running++;
      return ERROR_SUCCESS;
    case MSG_STOP:
      QZ_ASSERT(c->want_running > 0, "Cannot decrement refcount <= 0");
      c->want_running--;
      return ERROR_SUCCESS;
    case MSG_SET_PARAMETER:
      return c->active ? voodoo_process_set_parameter(&c->process, m->name, m->text) : ERROR_SUCCESS;
    case MSG_UPDATE_DEVICE_LIST:
      update_device_list(c);
      return ERROR_SUCCESS;
    case MSG_ORIENTATION: {
      c->orientation = m->value;
      char text[16];
      snprintf(text, sizeof text, "%d", m->value);
      return c->active ? voodoo_process_set_parameter(&c->process, "orientation", text) : ERROR_SUCCESS;
    }
    case MSG_SET_CAMERA:
      return c->want_running > 0 ? ERROR_END_OF_FILE : ERROR_SUCCESS;
    case MSG_POWER_LINE: {
      c->power_line_frequency = m->value;
      char text[16];
      snprintf(text, sizeof text, "%d", m->value);
      return c->active ? voodoo_process_set_parameter(&c->process, "power_line_frequency", text) : ERROR_SUCCESS;
    }
    default:
      QZ_ASSERT(false, "Unknown message type");
  }
}

// Takes and applies one message; false when none came by `deadline` (0: none waited for).
bool take_message(vm_capture_context *c, qz_dur wait, error_code *result) {
  void *item = wait > 0 ? ts_mqueue_pop_blocking_timeout(&c->queue, wait)
               : wait < 0 ? ts_mqueue_pop_blocking(&c->queue)
                          : ts_mqueue_pop(&c->queue);
  if (item == nullptr) return false;
  auto *m = static_cast<capture_msg *>(item);
  *result = apply(c, m);
  video_slot_pool_give(&c->slots, m);
  return true;
}

// Waits up to `limit` for a message to arrive without taking it.
void wait_for_message(vm_capture_context *c, qz_dur limit) {
  const qz_time end = time_internal_clock() + limit;
  os_cond_obtain(&c->queue.cond);
  while (c->queue.total == 0 && time_internal_clock() < end) os_cond_wait_timeout(&c->queue.cond, end);
  os_cond_release(&c->queue.cond);
}

void capture_callback(voodoo_pin_t *, const void *message, void *context) {
  auto *c = static_cast<vm_capture_context *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  switch (h->type) {
    case VIDEO_CAPTURE_MSG_STATUS: {
      const auto *m = static_cast<const video_capture_status_msg_t *>(message);
      const auto error = static_cast<error_code>(m->error);
      QZ_INFO(DEBUG_VM, "Video capture status: %s from error %p{error}",
              video_capture_status_to_string(static_cast<int32_t>(m->status)), &error);
      // A camera that delivers by callback reports from its own thread.
      os_cond_obtain(&c->lock);
      c->status = static_cast<int32_t>(m->status);
      os_cond_release(&c->lock);
      return;
    }
    case VIDEO_CAPTURE_MSG_IMAGE: {
      image_t *im = static_cast<const video_process_image_msg_t *>(message)->image;
      image_t *own = nullptr;
      if (im->format == IMAGE_FORMAT_YUYV || im->format == IMAGE_FORMAT_NV12) {
        own = image_pool_alloc(&c->pool);
        if (own == nullptr) {
          c->dropped.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        const error_code err =
            im->format == IMAGE_FORMAT_YUYV ? image_yuyv_to_i420(own, im) : image_nv12_to_i420(own, im);
        if (err != ERROR_SUCCESS) {
          image_pool_dec_ref(own);
          c->dropped.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        own->user3 = im->user3;
        own->timestamp = im->timestamp;
        im = own;
      } else if (im->format != IMAGE_FORMAT_I420) {
        // Only I420 reaches the stores and encoders: JPEG and the rest are
        // counted and dropped.
        c->dropped.fetch_add(1, std::memory_order_relaxed);
        QZ_WARN(DEBUG_VM, "Unsupported image format: %d", static_cast<int>(im->format));
        return;
      }
      os_cond_obtain(&c->lock);
      const bool to_store = c->capture_id == -1 || static_cast<uint32_t>(c->capture_id) == im->user3;
      const bool to_encoder = to_store || im->user3 == MUTED_CAPTURE_ID;
      if (to_encoder && c->encoder != nullptr) vm_encoder_frame(c->encoder, im);
      os_cond_release(&c->lock);
      if (to_store && im->user3 != MUTED_CAPTURE_ID) vm_display_store_put(c->store, im);
      if (own != nullptr) image_pool_dec_ref(own);
      return;
    }
    case VIDEO_CAPTURE_MSG_STATS:
      vm_overseer_post_capture_stats(c->is_pc, static_cast<const video_capture_stats_msg_t *>(message));
      return;
    default:
      QZ_WARN(DEBUG_VM, "Unknown voodoo from video capture: message type %d size %d.", static_cast<int>(h->type),
              static_cast<int>(h->length));
  }
}

bool start_internal(vm_capture_context *c, bool *empty) {
  os_lock_obtain(&c->list_lock);
  *empty = !c->is_pc && c->list.count == 0;
  const bool selected = c->device_selected;
  const device_id_t device = c->selected;
  os_lock_release(&c->list_lock);
  if (*empty && c->override_io[0] == '\0')
    QZ_WARN(DEBUG_VM, "Camera-capture: should be active (ref count %d), but there are no cameras attached. Video muting.",
            c->want_running);
  vm_display_store_start(c->store, 0);
  char params[2 * TEXT] = "";
  if (c->override_io[0] != '\0') {
    snprintf(c->io_type, sizeof c->io_type, "%s", c->override_io);
    snprintf(params, sizeof params, "%s", c->override_params);
    *empty = false;
  } else if (c->is_pc) {
    os_cond_obtain(&c->lock);
    snprintf(params, sizeof params, "%s", c->source);
    os_cond_release(&c->lock);
    // A portal's PipeWire node under Wayland, else an X11 monitor or window.
    snprintf(c->io_type, sizeof c->io_type, "%s", pwscreen_source_text_valid(params) ? "pwscreen" : "xscreen");
    // An empty source is the whole default screen; the back end itself
    // wants a monitor or a window named.
    if (params[0] == '\0' && !xscreen_default_source(params, sizeof params))
      QZ_WARN(DEBUG_VM, "PC-capture: no default screen to share");
  } else {
    snprintf(c->io_type, sizeof c->io_type, "%s", selected ? "v4l2" : "error");
    if (selected) snprintf(params, sizeof params, "input=1:method=mmap:buffer_count=8:buffer_queue=4:jpeg_allowed=0");
  }
  os_cond_obtain(&c->lock);
  c->status = VIDEO_CAPTURE_STATUS_ACTIVE;
  os_cond_release(&c->lock);
  voodoo_process_t *p = &c->process;
  int line = 0;
  error_code err = voodoo_process_create_with_debug_prefix(p, VOODOO_KIND_CAPTURE, c->is_pc ? "PC-capture" : "Camera-capture");
  const bool created = err == ERROR_SUCCESS;
  if (!created) line = __LINE__;
  char text[64];
  auto set = [&](const char *name, const char *value) {
    if (err == ERROR_SUCCESS && (err = voodoo_process_set_parameter(p, name, value)) != ERROR_SUCCESS) line = __LINE__;
  };
  if (err == ERROR_SUCCESS && (err = voodoo_pin_get(p, 0, &c->pin)) != ERROR_SUCCESS) line = __LINE__;
  if (err == ERROR_SUCCESS && (err = voodoo_process_set_parameter_pointer(p, "image_pool", &c->pool)) != ERROR_SUCCESS)
    line = __LINE__;
  set("io_type", c->io_type);
  set("blocking", "1");
  set("accounting", "1");
  set("image_parameters", c->override_io[0] != '\0' ? "3 352 288" : "0 1920 1088");
  set("io_params", params);
  if (c->is_pc || c->override_io[0] != '\0') {
    set("framerate", "5");
  } else {
    snprintf(text, sizeof text, "%d", c->rate);
    set("bitrate", text);
  }
  if (selected && !c->is_pc) {
    if (err == ERROR_SUCCESS &&
        (err = voodoo_process_set_parameter_pointer(p, "device_id", const_cast<device_id_t *>(&device))) != ERROR_SUCCESS)
      line = __LINE__;
    snprintf(text, sizeof text, "%u", static_cast<uint32_t>(c->capture_id));
    set("image_capture_id", text);
  }
  if (err == ERROR_SUCCESS) {
    voodoo_pin_t *pout = nullptr;
    voodoo_pout_get(p, 0, &pout);
    voodoo_pin_register(pout, capture_callback, c);
    if ((err = voodoo_process_init(p)) != ERROR_SUCCESS) line = __LINE__;
  }
  if (err == ERROR_SUCCESS && c->power_line_frequency != 0) {
    snprintf(text, sizeof text, "%d", c->power_line_frequency);
    voodoo_process_set_parameter(p, "power_line_frequency", text);
  }
  if (err != ERROR_SUCCESS) {
    if (created) voodoo_process_destroy(p);
    QZ_ERROR(DEBUG_VM, "Capture start failed on line %d: error %p{error}", line, &err);
    wait_for_message(c, qz_dur_from_secs(2));
    vm_display_store_stop(c->store);
    return false;
  }
  vm_overseer_capture_started(c->is_pc);
  return true;
}

void stop_internal(vm_capture_context *c) {
  // The link's thread sets the stream id under the lock.
  os_cond_obtain(&c->lock);
  const int32_t stream_id = c->stream_id;
  os_cond_release(&c->lock);
  QZ_INFO(DEBUG_VM, "%s-capture: stopping capture for stream id %d", name_of(c), stream_id);
  if (c->is_pc && c->want_running > 0 && stream_id != -1) {
    vm_capture_send_pc_stopped(stream_id);
    wait_for_message(c, qz_dur_from_ms(250));
  }
  os_cond_obtain(&c->lock);
  c->active = false;
  os_cond_release(&c->lock);
  const error_code err = voodoo_process_destroy(&c->process);
  if (err != ERROR_SUCCESS) QZ_ERROR(DEBUG_VM, "Capture stop failed: error %p{error}", &err);
  vm_overseer_capture_stopped(c->is_pc);
  vm_display_store_stop(c->store);
}

void *capture_thread(void *argument) {
  auto *c = static_cast<vm_capture_context *>(argument);
  for (;;) {
    // Idle: apply messages until capture is wanted.
    for (;;) {
      retry_due(c);
      if (c->want_running > 0 && c->queue.total == 0) break;
      const qz_time now = time_internal_clock();
      const qz_dur wait = c->want_running > 0 ? 0
                          : c->retry_at != 0 ? (c->retry_at - now > 0 ? c->retry_at - now : 1)
                                             : -1;
      error_code result = ERROR_SUCCESS;
      take_message(c, wait, &result);
    }
    bool empty = false;
    if (!start_internal(c, &empty)) continue;
    os_cond_obtain(&c->lock);
    c->active = true;
    c->auto_mute = empty;
    const bool mute = c->mute;
    os_cond_release(&c->lock);
    vm_capture_set_video_mute(c, mute);
    bool stop = false;
    if (c->orientation != 0) {
      char text[16];
      snprintf(text, sizeof text, "%d", c->orientation);
      stop = voodoo_process_set_parameter(&c->process, "orientation", text) != ERROR_SUCCESS;
    }
    while (!stop) {
      error_code result = ERROR_SUCCESS;
      if (take_message(c, 0, &result)) {
        if (result == ERROR_END_OF_FILE) break;
        if (result != ERROR_SUCCESS) {
          QZ_ERROR(DEBUG_VM, "%s-capture: Process message failed: error %d", name_of(c), static_cast<int>(result));
          wait_for_message(c, qz_dur_from_secs(2));
        } else {
          continue;
        }
      }
      if (c->want_running <= 0) break;
      const error_code err = voodoo_process_next(&c->process);
      if (err == ERROR_SUCCESS) {
        os_cond_obtain(&c->lock);
        const int32_t status = c->status;
        os_cond_release(&c->lock);
        if (status != VIDEO_CAPTURE_STATUS_ACTIVE) {
          QZ_ERROR(DEBUG_VM, "%s-capture: Capture failed: status not active (%d)", name_of(c), status);
          break;
        }
      } else if (err == ERROR_TRY_AGAIN) {
        time_sleep(qz_dur_from_ms(15));
      } else {
        QZ_ERROR(DEBUG_VM, "%s-capture: Capture failed: error %d", name_of(c), static_cast<int>(err));
        wait_for_message(c, qz_dur_from_secs(2));
        break;
      }
    }
    stop_internal(c);
  }
  return nullptr;
}

}  // namespace

int32_t vm_capture_id_hash(const char *unique_id) {
  uint32_t h = 0;
  const auto *p = reinterpret_cast<const uint8_t *>(unique_id);
  for (;; p++) {
    h += *p;
    h += h << 10;
    h ^= h >> 6;
    if (*p == 0) break;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return static_cast<int32_t>(h & 0x7FFFFFFF);
}

void vm_capture_set_muted_picture(image_t *picture) { g_muted = picture; }

error_code vm_capture_init(vm_capture_context **out, vm_display_store *store, bool is_pc, int32_t rate) {
  auto *c = static_cast<vm_capture_context *>(small_alloc(sizeof(vm_capture_context)));
  if (c == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->status = 3;
  c->stream_id = -1;
  c->capture_id = -1;
  c->store = store;
  c->is_pc = is_pc;
  c->rate = rate;
  c->list.current_device = -1;
  const int w = is_pc ? 1920 : 1280, h = is_pc ? 1088 : 720;
  c->pool_size = is_pc ? 18812928 : 8306688;
  // Mapped, not taken from the heap: its pages stay the kernel's zero page
  // until a picture is first written, so an engine that never captures
  // holds none of its 8-19 MB.
  void *pool = mmap(nullptr, c->pool_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  c->pool_memory = pool == MAP_FAILED ? nullptr : static_cast<uint8_t *>(pool);
  if (c->pool_memory == nullptr) {
    small_free(c);
    const error_code err = ERROR_OUT_OF_MEMORY;
    QZ_ERROR(DEBUG_VM, "Capture init failed: error on line %d: %p{error}", __LINE__, &err);
    return err;
  }
  image_pool_init(&c->pool);
  const int pictures = image_pool_setup_pics_generic(&c->pool, c->pool_memory, c->pool_size, w, h);
  QZ_ASSERT(pictures >= 6, "num_images >= images_required: ");
  os_cond_init(&c->lock);
  const size_t slot_bytes = (sizeof(capture_msg) + 15) & ~size_t{15};
  c->slot_memory = small_alloc(slot_bytes * MESSAGES);
  QZ_ASSERT(c->slot_memory != nullptr, "message queue memory");
  video_slot_pool_init(&c->slots, c->slot_memory, sizeof(capture_msg), MESSAGES);
  ts_mqueue_init(&c->queue, 1);
  if (!is_pc) {
    QZ_INFO(DEBUG_VM, "Using %s", "v4l2");
    c->lister_created = io_create(&c->lister, IO_TYPE_IMAGE_IN, "v4l2") == ERROR_SUCCESS;
  }
  os_lock_init(&c->list_lock);
  const error_code err = qz_thread_create(&c->thread, capture_thread, c, is_pc ? "Screen capture" : "Video capture", -1);
  QZ_ASSERT(err == ERROR_SUCCESS, "capture thread");
  QZ_INFO(DEBUG_VM, "%s-capture: initialised with %d images using %d bytes.", name_of(c), pictures,
          static_cast<int>(c->pool_size));
  *out = c;
  return ERROR_SUCCESS;
}

void vm_capture_start(vm_capture_context *c) { queue_message(c, MSG_START); }
void vm_capture_stop(vm_capture_context *c) { queue_message(c, MSG_STOP); }
void vm_capture_update_device_list(vm_capture_context *c) { queue_message(c, MSG_UPDATE_DEVICE_LIST); }

void vm_capture_link_ready(vm_capture_context *c) {
  if (c == nullptr) return;
  os_lock_obtain(&c->list_lock);
  c->resend = true;
  os_lock_release(&c->list_lock);
  queue_message(c, MSG_UPDATE_DEVICE_LIST);
}
void vm_capture_set_parameter(vm_capture_context *c, const char *name, const char *value) {
  queue_message(c, MSG_SET_PARAMETER, 0, name, value);
}
void vm_capture_set_device_orientation(vm_capture_context *c, int32_t orientation) {
  queue_message(c, MSG_ORIENTATION, orientation);
}
void vm_capture_set_power_line_frequency(vm_capture_context *c, int32_t frequency) {
  queue_message(c, MSG_POWER_LINE, frequency);
}

void vm_capture_set_camera(vm_capture_context *c, const device_id_t *device) {
  os_lock_obtain(&c->list_lock);
  if (c->device_selected && strncmp(c->selected.model, device->model, IO_DEVICE_TEXT_SIZE) == 0 &&
      strncmp(c->selected.id, device->id, IO_DEVICE_TEXT_SIZE) == 0) {
    os_lock_release(&c->list_lock);
    return;
  }
  c->selected = *device;
  c->selected.model[IO_DEVICE_TEXT_SIZE - 1] = '\0';
  c->selected.id[IO_DEVICE_TEXT_SIZE - 1] = '\0';
  c->device_selected = true;
  int index = -1;
  for (int i = 0; i < c->list.count && i < IO_MAX_DEVICES; i++)
    if (strcmp(c->list.devices[i].model, c->selected.model) == 0 && strcmp(c->list.devices[i].id, c->selected.id) == 0)
      index = i;
  if (index != c->list.current_device) {
    c->list.generation = static_cast<int32_t>(c->list.generation) < 0 ? 1 : c->list.generation + 1;
    c->list.current_device = index;
  }
  if (index >= 0)
    QZ_INFO(DEBUG_VM, "Select camera %d:'%s'", index, c->list.devices[index].name);
  else if (c->list.count > 0)
    QZ_WARN(DEBUG_VM, "Selecting invalid device with %d cameras attached.", c->list.count);
  else
    QZ_INFO(DEBUG_VM, "No cameras attached; selecting -1.");
  c->capture_id = vm_capture_id_hash(c->selected.id);
  os_lock_release(&c->list_lock);
  queue_message(c, MSG_SET_CAMERA);
}

void vm_capture_set_video_mute(vm_capture_context *c, bool on) {
  os_cond_obtain(&c->lock);
  const bool muted = on || c->auto_mute;
  QZ_INFO(DEBUG_VM, "%sabling video mute", muted ? "En" : "Dis");
  if (muted && g_muted != nullptr) g_muted->user3 = MUTED_CAPTURE_ID;
  c->mute = on;
  if (c->active) send_override(c, muted && g_muted != nullptr);
  os_cond_release(&c->lock);
}

void vm_capture_set_stream_id(vm_capture_context *c, int32_t id) {
  os_cond_obtain(&c->lock);
  c->stream_id = id;
  os_cond_release(&c->lock);
}

void vm_capture_set_encoder(vm_capture_context *c, vm_lane *lane) {
  if (c == nullptr) return;
  os_cond_obtain(&c->lock);
  c->encoder = lane;
  os_cond_release(&c->lock);
}

error_code vm_capture_set_source(vm_capture_context *c, const char *text) {
  // The text joins the back end's parameter list, so only the screen back
  // end's own grammar may pass: nothing else can ride along.
  if (text == nullptr ||
      (text[0] != '\0' && !xscreen_source_text_valid(text) && !pwscreen_source_text_valid(text)))
    return ERROR_INVALID_ARGUMENT;
  os_cond_obtain(&c->lock);
  snprintf(c->source, sizeof c->source, "%s", text);
  os_cond_release(&c->lock);
  return ERROR_SUCCESS;
}

void vm_capture_get_source(vm_capture_context *c, char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  os_cond_obtain(&c->lock);
  snprintf(out, size, "%s", c->source);
  os_cond_release(&c->lock);
}

void vm_capture_get_device_list(vm_capture_context *c, device_list_t *out) {
  os_lock_obtain(&c->list_lock);
  *out = c->list;
  os_lock_release(&c->list_lock);
}

void vm_capture_send_pc_stopped(int32_t stream_id) { vm_pcomms_send(17, static_cast<uint8_t>(stream_id), nullptr, 0); }

void vm_capture_set_io_override(vm_capture_context *c, const char *io_type, const char *io_params) {
  snprintf(c->override_io, sizeof c->override_io, "%s", io_type ? io_type : "");
  snprintf(c->override_params, sizeof c->override_params, "%s", io_params ? io_params : "");
}

uint64_t vm_capture_dropped_pictures(vm_capture_context *c) { return c->dropped.load(std::memory_order_relaxed); }

int32_t vm_capture_rate(const vm_capture_context *c) { return c->rate; }
