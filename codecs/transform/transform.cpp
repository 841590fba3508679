#include "codecs/transform/transform.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/debug_prefix_scope.h"

namespace {

// Filled by start-up entries: constant-initialised.
transform_ops_t transform_kinds[TRANSFORM_MAX_KINDS];
int transform_count;


template <typename Op, typename... Args>
error_code dispatch(transform_t *t, Op transform_ops_t::*op, const char *op_name, Args... args) {
  if (t == nullptr || t->kind < 0 || t->kind >= transform_count) return ERROR_INVALID_ARGUMENT;
  debug_prefix_scope scope(t->debug_prefix);
  const Op fn = transform_kinds[t->kind].*op;
  if (fn == nullptr) {
    QZ_ERROR(DEBUG_TRANSFORM, "TRANSFORM %p (id %d) has null %s.", static_cast<void *>(t), t->kind, op_name);
    return ERROR_INVALID_ARGUMENT;
  }
  return fn(t, args...);
}

}  // namespace

error_code transform_register(const transform_ops_t *descriptor) {
  if (transform_count >= TRANSFORM_MAX_KINDS) {
    QZ_ERROR(DEBUG_TRANSFORM, "Registering transform %s: the table of %d kinds is full.",
             descriptor->name ? descriptor->name : "(null)", TRANSFORM_MAX_KINDS);
    return ERROR_OUT_OF_MEMORY;
  }
  for (int i = 0; i < transform_count; i++)
    if (descriptor->name != nullptr && transform_kinds[i].name != nullptr &&
        strcmp(transform_kinds[i].name, descriptor->name) == 0)
      QZ_WARN(DEBUG_TRANSFORM, "Registering transform: already got an transform with this name: %s.",
              descriptor->name);
  transform_kinds[transform_count++] = *descriptor;
  return ERROR_SUCCESS;
}

int transform_registered_count() { return transform_count; }

void transform_print_registered() {
  QZ_ERROR(DEBUG_TRANSFORM, "List of %d registered transforms:", transform_count);
  for (int i = 0; i < transform_count; i++)
    QZ_ERROR(DEBUG_TRANSFORM, "%14s (%25s) %s", transform_kinds[i].name, transform_kinds[i].description,
             transform_kinds[i].image != nullptr ? "IMAGE " : "");
}

error_code transform_create(transform_t *instance, int32_t type, const char *name) {
  return transform_create_internal(instance, type, name, nullptr);
}

error_code transform_create_internal(transform_t *instance, int32_t type, const char *name, const char *prefix) {
  if (type != TRANSFORM_TYPE_IMAGE || instance == nullptr || name == nullptr) return ERROR_INVALID_ARGUMENT;
  int kind = -1;
  for (int i = 0; i < transform_count && kind < 0; i++)
    if (transform_kinds[i].name != nullptr && strcmp(transform_kinds[i].name, name) == 0 &&
        transform_kinds[i].image != nullptr)
      kind = i;
  if (kind < 0) return ERROR_NOT_SUPPORTED;
  instance->kind = kind;
  instance->type = TRANSFORM_TYPE_IMAGE;
  instance->debug_prefix[0] = '\0';
  if (prefix != nullptr) {
    strncpy(instance->debug_prefix, prefix, TRANSFORM_PREFIX_SIZE - 1);
    instance->debug_prefix[TRANSFORM_PREFIX_SIZE - 1] = '\0';
  }
  instance->priv = nullptr;
  return dispatch(instance, &transform_ops_t::create, "transform_create");
}

error_code transform_init(transform_t *instance) {
  return dispatch(instance, &transform_ops_t::init, "transform_init");
}

error_code transform_destroy(transform_t *instance) {
  return dispatch(instance, &transform_ops_t::destroy, "transform_destroy");
}

error_code transform_set_parameter(transform_t *instance, const char *name, const char *value) {
  return dispatch(instance, &transform_ops_t::set_parameter, "transform_set_parameter", name, value);
}

error_code transform_get_parameter(transform_t *instance, const char *name, void *buffer, size_t size) {
  return dispatch(instance, &transform_ops_t::get_parameter, "transform_get_parameter", name, buffer, size);
}

error_code transform_attach_image_callback(transform_t *instance, transform_image_callback_t callback, void *user) {
  return dispatch(instance, &transform_ops_t::attach_image_callback, "transform_attach_image_callback", callback, user);
}

error_code transform_image(transform_t *instance, image_t *picture, qz_time timestamp) {
  return dispatch(instance, &transform_ops_t::image, "transform_image", picture, timestamp);
}
