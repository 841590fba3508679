// The kinds table and the dispatch of the six process operations, each run
// under the process's debug prefix so that its lines carry the role.

#include "codecs/video/voodoo/voodoo.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/debug_prefix_scope.h"

namespace {

// Filled by start-up entries before anything creates a process, so it must
// be constant-initialised.
voodoo_ops_t voodoo_kinds[VOODOO_MAX_KINDS];
// Runs parallel to the table above, with the same kind as index. A null entry means that the kind
// takes no pointer parameters.
voodoo_set_parameter_pointer_t voodoo_pointer_setters[VOODOO_MAX_KINDS];

// Guards each index into the two tables. The kind is signed, so negative values have to be refused
// as well.
bool kind_valid(int32_t kind) { return kind >= 0 && kind < VOODOO_MAX_KINDS; }


// Runs one operation of the process's kind, or logs its absence and gives 2.
template <typename Op, typename... Args>
error_code dispatch(voodoo_process_t *p, Op voodoo_ops_t::*op, const char *op_name, Args... args) {
  if (p == nullptr) return ERROR_INVALID_ARGUMENT;
  if (!kind_valid(p->kind)) {
    QZ_ERROR(DEBUG_VIDEO, "Voodoo %p has invalid kind id %d.", static_cast<void *>(p), p->kind);
    return ERROR_INVALID_ARGUMENT;
  }
  // Set only after the kind was found valid and kept until the operation returns, so lines logged
  // inside the operation carry the prefix too.
  debug_prefix_scope scope(p->debug_prefix);
  // The member pointer picks one function from the kind's row, for example &voodoo_ops_t::init.
  // The row is read on each call, so registering a kind again also changes processes that already
  // exist.
  const Op fn = voodoo_kinds[p->kind].*op;
  if (fn == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Voodoo %p (id %d) has null %s.", static_cast<void *>(p), p->kind, op_name);
    return ERROR_INVALID_ARGUMENT;
  }
  return fn(p, args...);
}

}  // namespace

error_code voodoo_register(int32_t kind, const voodoo_ops_t *descriptor) {
  if (!kind_valid(kind) || descriptor == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Voodoo kind id %d refused.", kind);
    return ERROR_INVALID_ARGUMENT;
  }
  // The table keeps a copy, so the caller's descriptor need not outlive this call. A second
  // registration replaces the first.
  voodoo_kinds[kind] = *descriptor;
  // Pointer parameters belong to the kind that registered them: a setter left
  // from the slot's previous kind would write its own state layout into the
  // new kind's state. The new kind registers its own setter after this.
  voodoo_pointer_setters[kind] = nullptr;
  return ERROR_SUCCESS;
}

error_code voodoo_register_pointer_setter(int32_t kind, voodoo_set_parameter_pointer_t setter) {
  if (!kind_valid(kind)) return ERROR_INVALID_ARGUMENT;
  // A null setter is accepted and switches pointer parameters off for the kind.
  voodoo_pointer_setters[kind] = setter;
  return ERROR_SUCCESS;
}

// Points at the live table row. A valid kind that nobody registered gives a row of null functions,
// not a null pointer.
const voodoo_ops_t *voodoo_kind(int32_t kind) { return kind_valid(kind) ? &voodoo_kinds[kind] : nullptr; }

voodoo_set_parameter_pointer_t voodoo_pointer_setter(int32_t kind) {
  return kind_valid(kind) ? voodoo_pointer_setters[kind] : nullptr;
}

error_code voodoo_process_create_with_debug_prefix(voodoo_process_t *process, int32_t kind, const char *prefix) {
  if (process == nullptr) return ERROR_INVALID_ARGUMENT;
  if (!kind_valid(kind)) {
    QZ_ERROR(DEBUG_VIDEO, "Voodoo %p has invalid kind id %d.", static_cast<void *>(process), kind);
    return ERROR_INVALID_ARGUMENT;
  }
  // The kind is stored first because dispatch reads it from the process.
  process->kind = kind;
  process->priv = nullptr;
  // Both ends are reset before the kind's create runs, so a callback that create installs is kept.
  // Until one is set, messages to that end are dropped.
  process->pin0 = voodoo_pin_t{process, nullptr, nullptr, nullptr};
  process->pout0 = voodoo_pin_t{process, nullptr, nullptr, nullptr};
  process->debug_prefix[0] = '\0';
  if (prefix != nullptr) {
    // strncpy writes no terminator when the prefix fills the space, so the last byte is set by
    // hand and a longer prefix is cut.
    strncpy(process->debug_prefix, prefix, VOODOO_PREFIX_SIZE - 1);
    process->debug_prefix[VOODOO_PREFIX_SIZE - 1] = '\0';
  }
  return dispatch(process, &voodoo_ops_t::create, "create", kind);
}

error_code voodoo_process_create(voodoo_process_t *process, int32_t kind) {
  return voodoo_process_create_with_debug_prefix(process, kind, nullptr);
}

error_code voodoo_process_get_parameter(voodoo_process_t *process, const char *name, void *buffer, size_t size) {
  return dispatch(process, &voodoo_ops_t::get_parameter, "get_parameter", name, buffer, size);
}

error_code voodoo_process_set_parameter(voodoo_process_t *process, const char *name, const char *value) {
  return dispatch(process, &voodoo_ops_t::set_parameter, "set_parameter", name, value);
}

// Bypasses dispatch because setters live in a table of their own. A kind without one gives
// ERROR_INVALID_ARGUMENT and logs nothing.
error_code voodoo_process_set_parameter_pointer(voodoo_process_t *process, const char *name, void *pointer) {
  if (process == nullptr || name == nullptr || !kind_valid(process->kind)) return ERROR_INVALID_ARGUMENT;
  const voodoo_set_parameter_pointer_t setter = voodoo_pointer_setters[process->kind];
  if (setter == nullptr) return ERROR_INVALID_ARGUMENT;
  debug_prefix_scope scope(process->debug_prefix);
  return setter(process, name, pointer);
}

error_code voodoo_process_init(voodoo_process_t *process) {
  return dispatch(process, &voodoo_ops_t::init, "init");
}

error_code voodoo_process_next(voodoo_process_t *process) {
  return dispatch(process, &voodoo_ops_t::next, "next");
}

error_code voodoo_process_destroy(voodoo_process_t *process) {
  return dispatch(process, &voodoo_ops_t::destroy, "destroy");
}

error_code voodoo_pin_get(voodoo_process_t *process, int index, voodoo_pin_t **pin) {
  // A process has one end in each direction, so 0 is the only index taken.
  if (process == nullptr || pin == nullptr || index != 0) return ERROR_INVALID_ARGUMENT;
  *pin = &process->pin0;
  return ERROR_SUCCESS;
}

error_code voodoo_pout_get(voodoo_process_t *process, int index, voodoo_pin_t **pout) {
  if (process == nullptr || pout == nullptr || index != 0) return ERROR_INVALID_ARGUMENT;
  *pout = &process->pout0;
  return ERROR_SUCCESS;
}

// Each end holds one callback; registering again replaces it. Nothing is locked here, so register
// before messages can flow.
error_code voodoo_pin_register(voodoo_pin_t *end_point, voodoo_pin_callback_t callback, void *context) {
  end_point->callback = callback;
  end_point->context = context;
  return ERROR_SUCCESS;
}

// Runs the callback on the caller's thread before returning, so the message may live on the
// caller's stack. Success is also returned when nobody is registered and the message went nowhere.
error_code voodoo_pin_send(voodoo_pin_t *end_point, const void *message) {
  if (end_point != nullptr && end_point->callback != nullptr)
    end_point->callback(end_point, message, end_point->context);
  return ERROR_SUCCESS;
}
