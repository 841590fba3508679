// The internal action queue: actions built inside the core.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/action/action.h"
#include "phone/action/action_queue.h"
#include "phone/action/action_error.h"
#include "phone/action/internal_action.h"

namespace {

// "INTERNAL" read as one 64-bit number.
constexpr uint64_t INTERNAL_SOURCE_ID = 0x4c414e5245544e49ull;

struct internal_action {
  internal_action *next;
  void *user;
  internal_action_callback callback;
  arbitree_node *response;
  action act;
};

os_lock internal_action_queue_lock;
internal_action *input_queue;
internal_action *run_queue;

void complete(internal_action *r) {
  action *a = &r->act;
  action_log_finished(a);
  if (a->error != ACTION_ERROR_NONE) {
    action_replace_with_error(a, r->response);
    char message[1024];
    action_write_error_message(a, message, sizeof message);
    QZ_INFO(DEBUG_ACTION, "Internal action finished with error %d: %s", a->error, message);
  }
  if (r->callback) r->callback(r->user, a->error, r->response);
  small_free(r);
}

}  // namespace

bool internal_action_create() { return os_lock_init(&internal_action_queue_lock) == ERROR_SUCCESS; }

error_code internal_action_submit(arbitree_node *args, arbitree_node *response, void *user,
                                  internal_action_callback callback) {
  auto *r = static_cast<internal_action *>(small_alloc(sizeof(internal_action)));
  if (!r) {
    QZ_ERROR(DEBUG_ACTION, "Failed to allocate memory for internal action (request will be lost)");
    return ERROR_OUT_OF_MEMORY;
  }
  r->user = user;
  r->callback = callback;
  r->response = response;
  action_init(&r->act, args, response);
  r->act.source = ACTION_SOURCE_INTERNAL;
  r->act.source_id = INTERNAL_SOURCE_ID;
  os_lock_obtain(&internal_action_queue_lock);
  action_queue_append(&input_queue, r);
  os_lock_release(&internal_action_queue_lock);
  action_signal_update();
  return ERROR_SUCCESS;
}

void internal_action_update() {
  os_lock_obtain(&internal_action_queue_lock);
  while (internal_action *r = action_queue_pop(&input_queue)) action_queue_append(&run_queue, r);
  internal_action *waiting = nullptr;
  while (internal_action *r = action_queue_pop(&run_queue)) {
    os_lock_release(&internal_action_queue_lock);
    error_code result = action_dispatch(&r->act);
    os_lock_obtain(&internal_action_queue_lock);
    if (result == ERROR_TRY_AGAIN || result == ERROR_NO_DATA_YET) {
      action_queue_append(&waiting, r);
      continue;
    }
    os_lock_release(&internal_action_queue_lock);
    complete(r);
    os_lock_obtain(&internal_action_queue_lock);
  }
  while (internal_action *r = action_queue_pop(&waiting)) action_queue_append(&run_queue, r);
  os_lock_release(&internal_action_queue_lock);
}

// The serial-port source does not exist on this platform.
bool serial_action_create() { return true; }
void serial_action_update() {}
void serial_action_handler() {}
