// The display process: pictures shown on up to three lanes, each an io
// output device, with lanes switched by configuration messages.

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/debug_prefix_scope.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io.h"
#include "codecs/transform/video_display_scale.h"

namespace {

struct display_lane {
  int32_t started;
  bool created;
  io_t io;
  char params[256];
};

struct display_state {
  int32_t display_index;
  int32_t lanes;
  video_display_enable_func_t enable;
  bool always_on;
  bool pc;
  char io_type[64];
  display_lane lane[VIDEO_DISPLAY_MAX_LANES];
  os_lock lane_lock;
  os_lock config_lock;
  bool pending;
  video_display_lane_config_t pending_config[VIDEO_DISPLAY_MAX_LANES];
  video_display_lane_config_t current[VIDEO_DISPLAY_MAX_LANES];
  const char *debug_prefix;
};

display_state *state_of(voodoo_process_t *p) { return static_cast<display_state *>(p->priv); }

error_code set_lane_parameter(display_state *s, int lane, const char *what, const char *name, const char *value) {
  const error_code e = io_set_parameter(&s->lane[lane].io, name, value);
  if (e != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_IO, "io_set_parameter(%d, %s %s) failed: %d (%s).", lane, what, value, static_cast<int>(e),
             debug_error_string(e));
  return e;
}

error_code video_display_start_lane(display_state *s, int lane) {
  char text[32];
  snprintf(text, sizeof text, "%d", s->display_index);
  error_code e = set_lane_parameter(s, lane, "display", "display", text);
  if (e != ERROR_SUCCESS) return e;
  snprintf(text, sizeof text, "%d", lane);
  if ((e = set_lane_parameter(s, lane, "lane", "lane", text)) != ERROR_SUCCESS) return e;
  snprintf(text, sizeof text, "%dx%d", s->current[lane].x, s->current[lane].y);
  if ((e = set_lane_parameter(s, lane, "position", "position", text)) != ERROR_SUCCESS) return e;
  e = io_new_open(&s->lane[lane].io);
  if (e != ERROR_SUCCESS) QZ_ERROR(DEBUG_IO, "io_open(%d) failed: %d (%s).", lane, static_cast<int>(e), debug_error_string(e));
  return e;
}

void video_display_stop_lane(display_state *s, int lane) {
  s->lane[lane].started = 0;
  const error_code e = io_new_close(&s->lane[lane].io);
  if (e != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_IO, "io_close(%d) failed: %d (%s).", lane, static_cast<int>(e), debug_error_string(e));
}

void video_display_message_received(voodoo_pin_t *pin, const void *message, void *) {
  display_state *s = state_of(pin->owner);
  debug_prefix_scope scope(s->debug_prefix);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  if (h->type == VIDEO_MSG_IMAGE) {
    const auto *m = static_cast<const video_display_image_msg_t *>(message);
    if (m->lane < 0 || m->lane >= s->lanes) {
      QZ_WARN(DEBUG_IO, "Output image for invalid lane %d (of %d).", m->lane, s->lanes);
    } else {
      os_lock_obtain(&s->lane_lock);
      if (s->lane[m->lane].started) {
        const error_code e = output_image(&s->lane[m->lane].io, m->picture);
        if (e != ERROR_SUCCESS)
          QZ_WARN(DEBUG_IO, "output_image for lane %d failed: error %d (%s)", m->lane, static_cast<int>(e),
                  debug_error_string(e));
      }
      os_lock_release(&s->lane_lock);
    }
  } else if (h->type == VIDEO_MSG_CONFIG) {
    const auto *m = static_cast<const video_display_config_msg_t *>(message);
    os_lock_obtain(&s->config_lock);
    memcpy(s->pending_config, m->lanes, sizeof s->pending_config);
    s->pending = true;
    os_lock_release(&s->config_lock);
  } else {
    QZ_WARN(DEBUG_IO, "Unknown message %d (size %d) received (ignoring).", static_cast<int>(h->type),
            static_cast<int>(h->length));
  }
}

error_code display_create(voodoo_process_t *p, int32_t kind) {
  if (kind != VOODOO_KIND_DISPLAY) return ERROR_INVALID_ARGUMENT;
  auto *s = static_cast<display_state *>(small_alloc(sizeof(display_state)));
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->debug_prefix = p->debug_prefix;
  p->priv = s;
  voodoo_pin_t *pin = nullptr;
  error_code e = voodoo_pin_get(p, 0, &pin);
  if (e != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_IO, "voodoo_pin_get() failed: %d (%s).", static_cast<int>(e), debug_error_string(e));
  else if ((e = voodoo_pin_register(pin, video_display_message_received, s)) != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_IO, "voodoo_pin_register() failed: %d (%s).", static_cast<int>(e), debug_error_string(e));
  os_lock_init(&s->lane_lock);
  os_lock_init(&s->config_lock);
  return ERROR_SUCCESS;
}

error_code display_set_parameter(voodoo_process_t *p, const char *name, const char *value) {
  display_state *s = state_of(p);
  if (name == nullptr || value == nullptr) return ERROR_INVALID_ARGUMENT;
  int index = -1, consumed = 0;
  if (strcmp(name, "display_lanes") == 0) {
    const int n = atoi(value);
    if (n < 1 || n > static_cast<int>(VIDEO_DISPLAY_MAX_LANES)) return ERROR_INVALID_ARGUMENT;
    s->lanes = n;
  } else if (strcmp(name, "display_index") == 0) {
    s->display_index = atoi(value);
  } else if (strcmp(name, "display_enable_func") == 0) {
    void *f = nullptr;
    if (sscanf(value, "%p", &f) != 1) return ERROR_INVALID_ARGUMENT;
    s->enable = reinterpret_cast<video_display_enable_func_t>(f);
  } else if (strcmp(name, "io_type") == 0) {
    if (strlen(value) >= sizeof s->io_type) return ERROR_INVALID_ARGUMENT;
    strcpy(s->io_type, value);
  } else if (sscanf(name, "io_params[%d]%n", &index, &consumed) == 1 && consumed > 0 && name[consumed] == '\0') {
    if (index < 0 || index >= s->lanes || strlen(value) >= sizeof s->lane[0].params) return ERROR_INVALID_ARGUMENT;
    strcpy(s->lane[index].params, value);
  } else if (strcmp(name, "pc") == 0) {
    s->pc = atoi(value) != 0;
  } else if (strcmp(name, "image_pool") != 0) {
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

error_code display_get_parameter(voodoo_process_t *, const char *, void *, size_t) { return ERROR_INVALID_ARGUMENT; }

error_code display_init(voodoo_process_t *p) {
  display_state *s = state_of(p);
  QZ_INFO(DEBUG_IO, "Starting video display voodoo: display %d lanes %d io %s.", s->display_index, s->lanes,
          s->io_type);
  s->always_on = s->enable == nullptr;
  for (int lane = 0; lane < s->lanes; lane++) {
    QZ_DEBUG(DEBUG_IO, "Creating display %d lane %d: %s(%s).", s->display_index, lane, s->io_type,
             s->lane[lane].params);
    error_code e = io_create(&s->lane[lane].io, IO_TYPE_IMAGE_OUT, s->io_type);
    if (e != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_IO, "io_create(%d, %s) failed: %d (%s).", lane, s->io_type, static_cast<int>(e),
               debug_error_string(e));
      return e;
    }
    s->lane[lane].created = true;
    if (s->lane[lane].params[0] != '\0' &&
        (e = io_set_parameters_from_string(&s->lane[lane].io, s->lane[lane].params)) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_IO, "io_set_parameters_from_string(%d, %s) failed: %d (%s).", lane, s->lane[lane].params,
               static_cast<int>(e), debug_error_string(e));
      return e;
    }
    if (s->always_on) {
      if ((e = video_display_start_lane(s, lane)) != ERROR_SUCCESS) {
        QZ_ERROR(DEBUG_IO, "video_display_start_lane(%d) failed: %d (%s).", lane, static_cast<int>(e),
                 debug_error_string(e));
        return e;
      }
      if (lane == 0 && s->pc) io_set_parameter(&s->lane[0].io, "pc", "0");
      os_lock_obtain(&s->lane_lock);
      s->lane[lane].started = 1;
      os_lock_release(&s->lane_lock);
    }
  }
  return ERROR_SUCCESS;
}

// Applies a pending lane configuration (video_display_configure).
error_code display_next(voodoo_process_t *p) {
  display_state *s = state_of(p);
  os_lock_obtain(&s->config_lock);
  if (!s->pending) {
    os_lock_release(&s->config_lock);
    return ERROR_SUCCESS;
  }
  memcpy(s->current, s->pending_config, sizeof s->current);
  s->pending = false;
  os_lock_release(&s->config_lock);
  char text[32];
  os_lock_obtain(&s->lane_lock);
  if (s->always_on) {
    for (int lane = 0; lane < s->lanes; lane++) {
      display_lane &l = s->lane[lane];
      const video_display_lane_config_t &c = s->current[lane];
      bool switched_off = false;
      if (l.started && !c.enabled) {
        QZ_TRACE(DEBUG_IO, "Lane %d transition on -> off.", lane);
        if (lane == 0 && s->pc)
          io_set_parameter(&l.io, "pc", "1");
        else
          output_image(&l.io, nullptr);
        l.started = 0;
        switched_off = true;
      } else if (!l.started && c.enabled) {
        QZ_TRACE(DEBUG_IO, "Lane %d transition off -> on.", lane);
        if (lane == 0 && s->pc) io_set_parameter(&l.io, "pc", "0");
        l.started = 1;
      }
      if (lane != 0 && !switched_off) {
        snprintf(text, sizeof text, "%dx%d", c.x, c.y);
        io_set_parameter(&l.io, "position", text);
        snprintf(text, sizeof text, "%ux%u", c.width, c.height);
        io_set_parameter(&l.io, "size", text);
      }
    }
  } else {
    s->enable(s->display_index, 0);
    for (int lane = 0; lane < s->lanes; lane++)
      if (s->lane[lane].started) video_display_stop_lane(s, lane);
    for (int lane = 0; lane < s->lanes; lane++)
      if (s->current[lane].enabled && video_display_start_lane(s, lane) == ERROR_SUCCESS) s->lane[lane].started = 1;
    s->enable(s->display_index, 1);
  }
  os_lock_release(&s->lane_lock);
  return ERROR_SUCCESS;
}

error_code display_destroy(voodoo_process_t *p) {
  display_state *s = state_of(p);
  if (s->enable != nullptr) s->enable(s->display_index, 0);
  for (int lane = 0; lane < s->lanes; lane++) {
    if (!s->lane[lane].created) continue;
    if (s->lane[lane].started) video_display_stop_lane(s, lane);
    const error_code e = io_destroy(&s->lane[lane].io);
    if (e != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_IO, "io_destroy(%d) failed: %d (%s).", lane, static_cast<int>(e), debug_error_string(e));
  }
  os_lock_deinit(&s->lane_lock);
  os_lock_deinit(&s->config_lock);
  small_free(s);
  p->priv = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(registration_constructor_voodoo_video_display) {
  const voodoo_ops_t ops = {"video_display",  "Video display process", display_create, display_get_parameter,
                            display_set_parameter, display_init, display_next, display_destroy};
  voodoo_register(VOODOO_KIND_DISPLAY, &ops);
}
