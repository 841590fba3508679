#pragma once
// Processes: the engine's processing elements (encode, decode, capture,
// display, scale) behind one life cycle, named string parameters, and one
// input pin and one output pout that carry fixed-layout messages.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct voodoo_process_t;
struct voodoo_pin_t;

typedef void (*voodoo_pin_callback_t)(voodoo_pin_t *end_point, const void *message, void *context);

struct voodoo_pin_t {
  voodoo_process_t *owner;
  void *reserved;
  void *context;
  voodoo_pin_callback_t callback;
};

enum : int32_t {
  VOODOO_KIND_ENCODE = 1,
  VOODOO_KIND_DECODE = 2,
  VOODOO_KIND_CAPTURE = 3,
  VOODOO_KIND_DISPLAY = 4,
  VOODOO_KIND_SCALE = 5,
  VOODOO_MAX_KINDS = 6,
  VOODOO_PREFIX_SIZE = 128,
};

struct voodoo_process_t {
  int32_t kind;
  voodoo_pin_t pin0;
  voodoo_pin_t pout0;
  char debug_prefix[VOODOO_PREFIX_SIZE];
  void *priv;
};

struct voodoo_ops_t {
  const char *name;
  const char *description;
  error_code (*create)(voodoo_process_t *process, int32_t kind);
  error_code (*get_parameter)(voodoo_process_t *process, const char *name, void *buffer, size_t size);
  error_code (*set_parameter)(voodoo_process_t *process, const char *name, const char *value);
  error_code (*init)(voodoo_process_t *process);
  error_code (*next)(voodoo_process_t *process);
  error_code (*destroy)(voodoo_process_t *process);
};

// Every message begins with these two words; `length` is the whole record.
struct voodoo_message_header_t {
  uint32_t type;
  uint32_t length;
};

typedef error_code (*voodoo_set_parameter_pointer_t)(voodoo_process_t *process, const char *name, void *pointer);

// Each call that takes a kind id refuses one outside 0..5 with 2.
// Registering a descriptor forgets the slot's pointer setter.
error_code voodoo_register(int32_t kind, const voodoo_ops_t *descriptor);
// Addresses (pools, callbacks, devices) reach a kind only through this
// setter, never as text, so no parameter string can pick what it calls.
// Registered after the kind's descriptor.
error_code voodoo_register_pointer_setter(int32_t kind, voodoo_set_parameter_pointer_t setter);
const voodoo_ops_t *voodoo_kind(int32_t kind);
// Null for a kind without pointer parameters or an id outside the table.
voodoo_set_parameter_pointer_t voodoo_pointer_setter(int32_t kind);
error_code voodoo_process_create_with_debug_prefix(voodoo_process_t *process, int32_t kind, const char *prefix);
error_code voodoo_process_create(voodoo_process_t *process, int32_t kind);
error_code voodoo_process_get_parameter(voodoo_process_t *process, const char *name, void *buffer, size_t size);
error_code voodoo_process_set_parameter(voodoo_process_t *process, const char *name, const char *value);
// 2 for a kind without pointer parameters or a name it does not know.
error_code voodoo_process_set_parameter_pointer(voodoo_process_t *process, const char *name, void *pointer);
error_code voodoo_process_init(voodoo_process_t *process);
error_code voodoo_process_next(voodoo_process_t *process);
error_code voodoo_process_destroy(voodoo_process_t *process);

error_code voodoo_pin_get(voodoo_process_t *process, int index, voodoo_pin_t **pin);
error_code voodoo_pout_get(voodoo_process_t *process, int index, voodoo_pin_t **pout);
error_code voodoo_pin_register(voodoo_pin_t *end_point, voodoo_pin_callback_t callback, void *context);
error_code voodoo_pin_send(voodoo_pin_t *end_point, const void *message);
