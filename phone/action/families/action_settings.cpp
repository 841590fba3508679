// settings_get, settings_set, settings_unset and settings_clear: the user
// interface's preferences as JSON values in the key-value store.

#include <cstring>

#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/families/action_settings.h"
#include "phone/common/model/model.h"
#include "phone/datastore/kv_store_async.h"

namespace {

// Maps the small numeric keys of the client to typed rows in the key-value store. The get, set and
// unset handlers start with common_steps, which finds the row for the key and queues the creation
// of its table before the handler queues its own operation. Writes are queued without a callback
// and the action finishes at once. A read has to wait: its callback fills in the response and
// unpauses the action, and the handler's second run frees the request.
constexpr const char *USER_TABLE = "ecapi_settings_user";
constexpr const char *DEVICE_TABLE = "ecapi_settings_device";
constexpr size_t VALUE_TEXT_SIZE = 4096;

// `key` is the number a client sends, `store_key` the name it is stored under. `type` is checked
// both when a value is set and when it is read back, so changing it makes values stored earlier
// read as null.
struct settings_schema {
  int64_t key;
  int32_t type;
  const char *table;
  const char *store_key;
};

// Rows are found by the value of `key`, not by position. Keys must be unique, because the search
// goes on to the end and would take the last match.
const settings_schema settings_schemata[] = {
    {0, ARBITREE_BOOLEAN, USER_TABLE, "SUPPRESS_PLUS_MENU_HINT"},
    {1, ARBITREE_INTEGER, USER_TABLE, "CHAT_WALLPAPER"},
    {2, ARBITREE_INTEGER, USER_TABLE, "LAST_OPEN_TAB"},
};

// Kept in the action's context from the queued read until the handler's second run; the callback
// uses it but does not free it.
struct settings_get_request {
  action *a;
  const settings_schema *row;
};

kv_store_async *settings_store(action *a) {
  kv_store_async *store = model_get_phone()->settings_store;
  if (!store) action_set_error(a, ACTION_ERROR_INVALID_STATE, "endpoint has no settings kv_store");
  return store;
}

bool create_table(action *a, kv_store_async *store, const char *table) {
  // Success means that the creation was queued; with no callback its later outcome is not seen
  // here. It is asked for each time because settings_clear may have deleted the table since.
  error_code err = kv_store_async_create_table(store, table, nullptr, nullptr);
  if (err == ERROR_SUCCESS) return true;
  action_set_error(a, ACTION_ERROR_INTERNAL, "failed to create kv_store table, err = %p{error}", &err);
  return false;
}

// The key's row, the store and its table; null with the action's error set.
const settings_schema *common_steps(action *a, kv_store_async **store) {
  int64_t key = 0;
  if (action_arg_integer(a, "key", &key) != ERROR_SUCCESS) return nullptr;
  const settings_schema *row = nullptr;
  // The loop variable must stay a reference: `row` then points into the static table and remains
  // valid after the loop, which a copy would not.
  for (const settings_schema &s : settings_schemata) {
    if (s.key == key) row = &s;
  }
  if (!row) {
    // The key is printed as given: a 64-bit value never wraps into a valid one.
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "unknown key: %lld", static_cast<long long>(key));
    return nullptr;
  }
  *store = settings_store(a);
  if (!*store || !create_table(a, *store, row->table)) return nullptr;
  return row;
}

// The stored text as the reply; JSON null for anything unusable.
void settings_get_done(kv_store_op *op, void *argument) {
  auto *request = static_cast<settings_get_request *>(argument);
  action *a = request->a;
  // Null is set before anything is examined, so the branches that only log a warning leave it as
  // the reply.
  arbitree_make_null(a->response);
  error_code status = kv_store_op_status(op);
  const char *text = nullptr;
  if (status != ERROR_SUCCESS) {
    // A key without a stored value is an ordinary case and is not logged.
    if (status != ERROR_NOT_FOUND) QZ_WARN(DEBUG_ACTION, "kv_store get failed, err = %p{error}", &status);
  } else if (kv_store_op_text(op, &text) == ERROR_SUCCESS && text) {
    char arena[1024];
    arbitree value;
    arbitree_init(&value, arena, sizeof arena);
    error_code err = arbitree_from_json(&value, text);
    arbitree_node *root = arbitree_get_root(&value);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_ACTION, "failed to render response json (%s), err = %p{error}", text, &err);
    } else if (arbitree_get_type(root) != request->row->type) {
      QZ_WARN(DEBUG_ACTION, "failed to validate, schema change for %s?", request->row->store_key);
    } else if (request->row->type == ARBITREE_BOOLEAN) {
      arbitree_make_boolean(a->response, arbitree_get_boolean(root));
    } else {
      arbitree_make_integer(a->response, arbitree_get_integer(root));
    }
    arbitree_destroy(&value);
  }
  // Each path through the callback must come here, or the action would stay paused.
  action_unpause(a);
}

error_code action_settings_get(action *a) {
  // A context means that the read was answered and the reply is already in place, so only the
  // request is left to free.
  if (a->context) {
    small_free(a->context);
    a->context = nullptr;
    return ERROR_SUCCESS;
  }
  kv_store_async *store = nullptr;
  const settings_schema *row = common_steps(a, &store);
  if (!row) return ERROR_SUCCESS;
  auto *request = static_cast<settings_get_request *>(small_alloc(sizeof(settings_get_request)));
  if (!request) return ERROR_OUT_OF_MEMORY;
  request->a = a;
  request->row = row;
  a->context = request;
  error_code err = kv_store_tbl_async_get_text(store, row->table, row->store_key, settings_get_done, request);
  if (err != ERROR_SUCCESS) {
    // The read was not queued, so the request is freed here. The context must go too, or the
    // action would keep a pointer to freed memory.
    small_free(request);
    a->context = nullptr;
    action_set_error(a, ACTION_ERROR_INTERNAL, "kv_store get failed, err = %p{error}", &err);
    return ERROR_SUCCESS;
  }
  return ERROR_NO_DATA_YET;
}

error_code action_settings_set(action *a) {
  kv_store_async *store = nullptr;
  const settings_schema *row = common_steps(a, &store);
  if (!row) return ERROR_SUCCESS;
  arbitree_node *value = nullptr;
  // The table's creation is already queued at this point, even if the value turns out to be
  // missing or of the wrong type.
  if (arbitree_find_in_object(a->args, &value, "value") != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_MISSING_ARGUMENT, "value");
    return ERROR_SUCCESS;
  }
  // No conversion takes place: key 0 expects a boolean, so the value 1 is refused.
  if (arbitree_get_type(value) != row->type) {
    action_set_error(a, ACTION_ERROR_WRONG_TYPE, "value is wrong type, expected %s",
                     arbitree_node_type_to_string(row->type));
    return ERROR_SUCCESS;
  }
  char text[VALUE_TEXT_SIZE];
  error_code err = arbitree_to_json(value, text, sizeof text);
  // Reported apart from the other failures, since the client can cure it by sending a shorter
  // value.
  if (err == ERROR_TRUNCATED) {
    action_set_error(a, ACTION_ERROR_TOO_LONG, "exceeded serialisation buffer (max len %zu)", sizeof text);
    return ERROR_SUCCESS;
  }
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to serialise value, err = %p{error}", &err);
    return ERROR_SUCCESS;
  }
  err = kv_store_tbl_async_insert_text(store, row->table, row->store_key, text, nullptr, nullptr);
  // A write the store would not queue is lost: the caller must not see 200.
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "kv_store insert failed, err = %p{error}", &err);
  }
  return ERROR_SUCCESS;
}

error_code action_settings_unset(action *a) {
  kv_store_async *store = nullptr;
  const settings_schema *row = common_steps(a, &store);
  if (!row) return ERROR_SUCCESS;
  error_code err = kv_store_tbl_async_remove(store, row->table, row->store_key, nullptr, nullptr);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_ACTION, "kv_store_tbl_async_remove failed, err = %p{error}", &err);
  return ERROR_SUCCESS;
}

error_code action_settings_clear(action *a) {
  kv_store_async *store = settings_store(a);
  // Both failures have already put their error on the action, so returning is enough.
  if (!store || !create_table(a, store, USER_TABLE)) return ERROR_SUCCESS;
  error_code err = action_settings_clear_all(store);
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "kv_store_async_delete_table failed, err = %p{error}", &err);
  }
  return ERROR_SUCCESS;
}

action_handler action_settings_handlers[] = {
    {nullptr, "settings_get", action_settings_get, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "settings_set", action_settings_set, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "settings_unset", action_settings_unset, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "settings_clear", action_settings_clear, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

error_code action_settings_clear_all(kv_store_async *store) {
  // The user table goes first, and a refusal there means that the device table is not tried.
  // Sign-out calls this as well, without looking at the result.
  for (const char *table : {USER_TABLE, DEVICE_TABLE}) {
    error_code err = kv_store_async_delete_table(store, table, nullptr, nullptr);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_ACTION, "kv_store_async_delete_table (%s) failed, err = %p{error}", table, &err);
      return err;
    }
  }
  return ERROR_SUCCESS;
}

ACTION_REGISTER_FAMILY(settings, action_settings_handlers)
