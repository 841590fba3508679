/*
 * Routes each call on a pcomms to the back end it was created with. Registration appends operation
 * tables to a shared registry, creation finds one by name and stores its position in the handle,
 * and later calls use that position to reach the back end's function. Back ends must therefore be
 * registered before creation, and creation must find its name before other calls.
 */
#include "base/transport/pcomms.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// Filled by start-up registration: constant-initialised storage only.
pcomms_ops registry[MAX_PCOMMS];
int pcomms_num = 0;

const pcomms_ops *ops_of(pcomms *pc) { return &registry[pc->index]; }

error_code missing(pcomms *pc, const char *operation) {
  QZ_LOG(DEBUG_IO, DEBUG_LEVEL_ERROR, "PComms %p (id %d) has null pcomms_%s.", static_cast<void *>(pc), pc->index,
         operation);
  return ERROR_NOT_SUPPORTED;
}

}  // namespace

// Returns from the enclosing function on every path. __VA_OPT__ drops the comma for operations
// that take only pc.
#define DISPATCH(pc, op, ...)                              \
  do {                                                     \
    if (!(pc)) return ERROR_INVALID_ARGUMENT;              \
    if (!ops_of(pc)->op) return missing(pc, #op);          \
    return ops_of(pc)->op(pc __VA_OPT__(, ) __VA_ARGS__);  \
  } while (0)

void pcomms_register(const pcomms_ops *ops) {
  QZ_ASSERT(pcomms_num < MAX_PCOMMS, "pcomms_num < MAX_PCOMMS");
  for (int i = 0; i < pcomms_num; i++)
    if (registry[i].name && ops->name && strcmp(registry[i].name, ops->name) == 0)
      QZ_WARN(DEBUG_BASE, "Registering pcomms: already got a pcomms with this name: %s.", ops->name);
  // The table is copied, but its strings are still the caller's and must outlive the registry. A
  // duplicate name is still added, yet lookup stops at the first match, so the earlier entry wins.
  registry[pcomms_num++] = *ops;
}

error_code pcomms_create(pcomms *pc, const char *name) {
  if (!pc || !name) return ERROR_INVALID_ARGUMENT;
  for (int i = 0; i < pcomms_num; i++) {
    if (!registry[i].name || strcmp(registry[i].name, name) != 0) continue;
    // Set before the create check because missing() logs the index.
    pc->index = i;
    pc->state = nullptr;
    if (!registry[i].create) return missing(pc, "create");
    return registry[i].create(pc, name);
  }
  return ERROR_NOT_SUPPORTED;
}

error_code pcomms_init(pcomms *pc, const void *params) { DISPATCH(pc, init, params); }
error_code pcomms_connect(pcomms *pc, int timeout_ms) { DISPATCH(pc, connect, timeout_ms); }
error_code pcomms_disconnect(pcomms *pc) { DISPATCH(pc, disconnect); }
error_code pcomms_update(pcomms *pc) { DISPATCH(pc, update); }
error_code pcomms_recv(pcomms *pc, uint8_t *frame, int channel, int timeout_ms) {
  DISPATCH(pc, recv, frame, channel, timeout_ms);
}
error_code pcomms_send(pcomms *pc, const uint8_t *frame, int timeout_ms) { DISPATCH(pc, send, frame, timeout_ms); }
error_code pcomms_frame_recv_loop(pcomms *pc, void *arg, pcomms_frame_callback callback, void *user) {
  DISPATCH(pc, frame_recv_loop, arg, callback, user);
}

bool pcomms_is_connected(pcomms *pc) {
  if (!pc) return false;
  if (!ops_of(pc)->is_connected) {
    missing(pc, "is_connected");
    // A back end without this operation counts as connected.
    return true;
  }
  return ops_of(pc)->is_connected(pc);
}
