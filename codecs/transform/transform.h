#pragma once
// Transforms: picture converters looked up by name. Kinds register at
// start-up; an instance runs its kind's operations under its log prefix.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

enum : int32_t {
  TRANSFORM_TYPE_IMAGE = 1,
  TRANSFORM_MAX_KINDS = 64,
  TRANSFORM_PREFIX_SIZE = 128,
};

struct transform_t {
  int32_t kind;
  int32_t type;
  char debug_prefix[TRANSFORM_PREFIX_SIZE];
  void *priv;
};

// An output picture (error 0), nothing yet (12), or a failure.
typedef void (*transform_image_callback_t)(error_code error, image_t *output, qz_time timestamp, void *user);

struct transform_ops_t {
  const char *description;
  const char *name;
  error_code (*create)(transform_t *instance);
  error_code (*init)(transform_t *instance);
  error_code (*destroy)(transform_t *instance);
  error_code (*set_parameter)(transform_t *instance, const char *name, const char *value);
  error_code (*get_parameter)(transform_t *instance, const char *name, void *buffer, size_t size);
  error_code (*attach_image_callback)(transform_t *instance, transform_image_callback_t callback, void *user);
  error_code (*image)(transform_t *instance, image_t *picture, qz_time timestamp);
};

// 4 (logged) once the table is full: the kind is not registered.
error_code transform_register(const transform_ops_t *descriptor);
int transform_registered_count();
void transform_print_registered();
error_code transform_create(transform_t *instance, int32_t type, const char *name);
error_code transform_create_internal(transform_t *instance, int32_t type, const char *name, const char *prefix);
error_code transform_init(transform_t *instance);
error_code transform_destroy(transform_t *instance);
error_code transform_set_parameter(transform_t *instance, const char *name, const char *value);
error_code transform_get_parameter(transform_t *instance, const char *name, void *buffer, size_t size);
error_code transform_attach_image_callback(transform_t *instance, transform_image_callback_t callback, void *user);
error_code transform_image(transform_t *instance, image_t *picture, qz_time timestamp);
