// The scale process: pictures converted between formats and sizes by a
// transform kind named at configuration.

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "codecs/transform/transform.h"
#include "codecs/transform/video_display_scale.h"

namespace {

struct scale_state {
  transform_t transform;
  char kind_name[64];
  bool initialised;
  bool running;
  bool static_config;
  void *image_pool;
  void *block_tasks;
  uint32_t block_task_priority;
  bool ready;
  voodoo_pin_t *pout;
  os_lock lock;
  // Held around every use of the transform, so that a restart by next never
  // destroys it under a picture being converted on a sender's thread.
  os_lock transform_lock;
  bool pending;
  video_scale_config_t pending_config;
  video_scale_config_t current;
};

scale_state *state_of(voodoo_process_t *p) { return static_cast<scale_state *>(p->priv); }

bool same(const video_scale_config_t &a, const video_scale_config_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

error_code set_logged(scale_state *s, const char *name, const char *value, const char *what) {
  const error_code e = transform_set_parameter(&s->transform, name, value);
  if (e != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_TRANSFORM, "transform_set_parameter(%s %s) failed: %d (%s).", what, value, static_cast<int>(e),
             debug_error_string(e));
  return e;
}

error_code video_scale_configure(scale_state *s) {
  const video_scale_config_t &c = s->current;
  char input[48], output[48];
  snprintf(input, sizeof input, "%dx%d.%d", c.input_width, c.input_height, c.input_third);
  snprintf(output, sizeof output, "%dx%d.%d", c.output_width, c.output_height, c.output_third);
  error_code e = set_logged(s, "input_format", image_format_to_string(c.input_format), "input format");
  if (e == ERROR_SUCCESS) e = set_logged(s, "input", input, "input");
  if (e == ERROR_SUCCESS) e = set_logged(s, "output_format", image_format_to_string(c.output_format), "output format");
  if (e == ERROR_SUCCESS) e = set_logged(s, "output", output, "output");
  if (e != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_TRANSFORM, "Configure %s %dx%d -> %s %dx%d failed: %d (%s).", image_format_to_string(c.input_format),
             c.input_width, c.input_height, image_format_to_string(c.output_format), c.output_width, c.output_height,
             static_cast<int>(e), debug_error_string(e));
  return e;
}

void video_scale_transform_callback(error_code error, image_t *output, qz_time, void *user) {
  auto *s = static_cast<scale_state *>(user);
  if (error == ERROR_SUCCESS) {
    video_scale_image_msg_t m{{VIDEO_MSG_IMAGE, 16}, output};
    voodoo_pin_send(s->pout, &m);
  } else if (error != ERROR_TRY_AGAIN) {
    QZ_WARN(DEBUG_TRANSFORM, "Error in transform callback: %d (%s).", static_cast<int>(error), debug_error_string(error));
  }
}

// Called with the transform lock held.
error_code video_scale_start(scale_state *s) {
  error_code e = transform_create(&s->transform, TRANSFORM_TYPE_IMAGE, s->kind_name);
  if (e != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_TRANSFORM, "transform_create(%s) failed: %d (%s).", s->kind_name, static_cast<int>(e),
             debug_error_string(e));
    return e;
  }
  char text[32];
  e = video_scale_configure(s);
  if (e == ERROR_SUCCESS && s->image_pool != nullptr) {
    snprintf(text, sizeof text, "%p", s->image_pool);
    e = set_logged(s, "image_pool", text, "image pool");
  }
  if (e == ERROR_SUCCESS && s->block_tasks != nullptr) {
    snprintf(text, sizeof text, "%p", s->block_tasks);
    e = set_logged(s, "block_task_context", text, "block task context");
    snprintf(text, sizeof text, "%u", s->block_task_priority);
    if (e == ERROR_SUCCESS) e = set_logged(s, "block_task_priority", text, "block task priority");
    if (e == ERROR_SUCCESS && (e = transform_set_parameter(&s->transform, "preserve_aspect_ratio", "1")) != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_TRANSFORM, "transform_set_parameter(preserve aspect ratio) failed: %d (%s).", static_cast<int>(e),
               debug_error_string(e));
  }
  if (e == ERROR_SUCCESS && (e = transform_init(&s->transform)) != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_TRANSFORM, "transform_init(%s) failed: %d (%s).", s->kind_name, static_cast<int>(e),
             debug_error_string(e));
  if (e == ERROR_SUCCESS &&
      (e = transform_attach_image_callback(&s->transform, video_scale_transform_callback, s)) != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_TRANSFORM, "transform_attach_image_callback() failed: %d (%s).", static_cast<int>(e),
             debug_error_string(e));
  if (e != ERROR_SUCCESS) {
    transform_destroy(&s->transform);
    return e;
  }
  s->running = true;
  return ERROR_SUCCESS;
}

// Called with the transform lock held.
void video_scale_stop(scale_state *s) {
  if (!s->running) {
    QZ_WARN(DEBUG_TRANSFORM, "Stop called but not active.");
    return;
  }
  const error_code e = transform_destroy(&s->transform);
  if (e != ERROR_SUCCESS)
    QZ_ERROR(DEBUG_TRANSFORM, "transform_destroy(%s) failed: %d (%s).", s->kind_name, static_cast<int>(e),
             debug_error_string(e));
  s->running = false;
}

void video_scale_frame(scale_state *s, image_t *picture) {
  os_lock_obtain(&s->lock);
  const video_scale_config_t c = s->current;
  const bool ready = s->ready;
  os_lock_release(&s->lock);
  if (!ready) {
    QZ_INFO(DEBUG_TRANSFORM, "Passed image but not ready (config %d %s %dx%d -> %s %dx%d).", static_cast<int>(c.enabled),
            image_format_to_string(c.input_format), c.input_width, c.input_height,
            image_format_to_string(c.output_format), c.output_width, c.output_height);
    return;
  }
  if (picture->format != c.input_format) {
    QZ_WARN(DEBUG_TRANSFORM, "Invalid image %p: format %s != %s.", static_cast<void *>(picture),
            image_format_to_string(picture->format), image_format_to_string(c.input_format));
    return;
  }
  if (picture->width != c.input_width || picture->height != c.input_height)
    QZ_DEBUG(DEBUG_TRANSFORM, "Invalid image %p: size %dx%d != %dx%d.", static_cast<void *>(picture), picture->width,
             picture->height, c.input_width, c.input_height);
  os_lock_obtain(&s->transform_lock);
  if (s->running) transform_image(&s->transform, picture, static_cast<qz_time>(picture->timestamp));
  os_lock_release(&s->transform_lock);
}

void video_scale_config_received(scale_state *s, const video_scale_config_t &config) {
  os_lock_obtain(&s->lock);
  s->pending_config = config;
  if (!s->initialised) {
    s->current = config;
    os_lock_release(&s->lock);
    return;
  }
  if (same(config, s->current)) {
    QZ_INFO(DEBUG_TRANSFORM, "Identical configuration in message - nothing to do.");
    s->ready = true;
    os_lock_release(&s->lock);
    return;
  }
  s->ready = false;
  if (!s->static_config) {
    s->pending = true;
    os_lock_release(&s->lock);
    return;
  }
  s->current = config;
  os_lock_release(&s->lock);
  if (!config.enabled) return;
  os_lock_obtain(&s->transform_lock);
  const error_code e = s->running ? video_scale_configure(s) : ERROR_NOT_SUPPORTED;
  os_lock_release(&s->transform_lock);
  if (e == ERROR_SUCCESS) {
    os_lock_obtain(&s->lock);
    s->ready = true;
    os_lock_release(&s->lock);
  }
}

void video_scale_message_received(voodoo_pin_t *pin, const void *message, void *) {
  scale_state *s = state_of(pin->owner);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  if (h->type == VIDEO_MSG_IMAGE)
    video_scale_frame(s, static_cast<const video_scale_image_msg_t *>(message)->picture);
  else if (h->type == VIDEO_MSG_CONFIG)
    video_scale_config_received(s, static_cast<const video_scale_config_msg_t *>(message)->config);
  else
    QZ_WARN(DEBUG_TRANSFORM, "Unknown message %d (size %d) received (ignoring).", static_cast<int>(h->type),
            static_cast<int>(h->length));
}

error_code scale_create(voodoo_process_t *p, int32_t) {
  auto *s = static_cast<scale_state *>(small_alloc(sizeof(scale_state)));
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(s), 0, sizeof *s);
  voodoo_pin_t *pin = nullptr;
  error_code e = voodoo_pin_get(p, 0, &pin);
  if (e != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "voodoo_pin_get() failed: %d (%s).", static_cast<int>(e), debug_error_string(e));
  } else if ((e = voodoo_pin_register(pin, video_scale_message_received, s)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "voodoo_pin_register() failed: %d (%s).", static_cast<int>(e), debug_error_string(e));
  }
  if (e != ERROR_SUCCESS) {
    small_free(s);
    return e;
  }
  s->static_config = true;
  s->current = video_scale_config_t{0, IMAGE_FORMAT_I420, 1280, 720, 1280, IMAGE_FORMAT_I420, 1280, 720, 1280, {}};
  os_lock_init(&s->lock);
  os_lock_init(&s->transform_lock);
  p->priv = s;
  return ERROR_SUCCESS;
}

error_code scale_set_parameter(voodoo_process_t *p, const char *name, const char *value) {
  scale_state *s = state_of(p);
  if (name == nullptr || value == nullptr || s->ready) return ERROR_INVALID_ARGUMENT;
  void *pointer = nullptr;
  if (strcmp(name, "transform_type") == 0) {
    if (strlen(value) >= sizeof s->kind_name) return ERROR_INVALID_ARGUMENT;
    strcpy(s->kind_name, value);
  } else if (strcmp(name, "static_config") == 0) {
    s->static_config = false;
  } else if (strcmp(name, "image_pool") == 0 || strcmp(name, "block_task_context") == 0) {
    if (sscanf(value, "%p", &pointer) != 1) return ERROR_INVALID_ARGUMENT;
    (name[0] == 'i' ? s->image_pool : s->block_tasks) = pointer;
  } else if (strcmp(name, "block_task_priority") == 0) {
    if (sscanf(value, "%u", &s->block_task_priority) != 1) return ERROR_INVALID_ARGUMENT;
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

error_code scale_get_parameter(voodoo_process_t *, const char *, void *, size_t) { return ERROR_INVALID_ARGUMENT; }

error_code scale_init(voodoo_process_t *p) {
  scale_state *s = state_of(p);
  voodoo_pout_get(p, 0, &s->pout);
  if (s->static_config) {
    os_lock_obtain(&s->transform_lock);
    const error_code e = video_scale_start(s);
    os_lock_release(&s->transform_lock);
    if (e != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_TRANSFORM, "video_scale_start() failed: %d (%s).", static_cast<int>(e), debug_error_string(e));
      return e;
    }
    os_lock_obtain(&s->lock);
    s->ready = true;
    os_lock_release(&s->lock);
  }
  os_lock_obtain(&s->lock);
  s->initialised = true;
  os_lock_release(&s->lock);
  return ERROR_SUCCESS;
}

error_code scale_next(voodoo_process_t *p) {
  scale_state *s = state_of(p);
  os_lock_obtain(&s->lock);
  if (!s->pending) {
    os_lock_release(&s->lock);
    return ERROR_SUCCESS;
  }
  s->pending = false;
  if (same(s->pending_config, s->current)) {
    QZ_INFO(DEBUG_TRANSFORM, "Identical configuration in next() - nothing to do.");
    if (s->current.enabled) s->ready = true;
    os_lock_release(&s->lock);
    return ERROR_SUCCESS;
  }
  s->current = s->pending_config;
  const bool enabled = s->current.enabled != 0;
  os_lock_release(&s->lock);
  os_lock_obtain(&s->transform_lock);
  if (s->running) video_scale_stop(s);
  const error_code e = enabled ? video_scale_start(s) : ERROR_NOT_SUPPORTED;
  os_lock_release(&s->transform_lock);
  if (e == ERROR_SUCCESS) {
    os_lock_obtain(&s->lock);
    s->ready = true;
    os_lock_release(&s->lock);
  }
  return ERROR_SUCCESS;
}

error_code scale_destroy(voodoo_process_t *p) {
  scale_state *s = state_of(p);
  os_lock_obtain(&s->lock);
  s->ready = false;
  os_lock_release(&s->lock);
  os_lock_obtain(&s->transform_lock);
  if (s->running) video_scale_stop(s);
  os_lock_release(&s->transform_lock);
  os_lock_deinit(&s->lock);
  os_lock_deinit(&s->transform_lock);
  small_free(s);
  p->priv = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(registration_constructor_voodoo_video_scale) {
  const voodoo_ops_t ops = {"video_scale", "Video scale process", scale_create, scale_get_parameter,
                            scale_set_parameter,  scale_init,           scale_next,   scale_destroy};
  voodoo_register(VOODOO_KIND_SCALE, &ops);
}
