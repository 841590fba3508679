// The cached connection record and its copy in the settings store.
#include <cstring>

#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/controller/controller_connection.h"
#include "phone/common/controller/controller_connection_cache.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store_async.h"

namespace {

// Keeps what a sign-in learnt in memory and as JSON text in the settings store, so that a later
// start can sign in faster. The steps write into record through the setters at the end; their
// values reach the store when connection_cache_signed_in() finds that record differs from saved.
// Loading, storing and removing are asynchronous, and valid and loading tell the controller what
// it may rely on meanwhile. Dropping the record clears valid at once and removes the stored text
// later.
constexpr const char *KEY = "connection";
constexpr size_t JSON_SIZE = 8096;

// The working copy, which may hold results of a sign-in that has not succeeded yet; valid says
// whether it may be used.
settings_connection record;
settings_connection saved;
bool valid;
bool loading;

// Carries the caller's callback across the asynchronous removal; removed() frees it.
struct removal {
  void (*callback)(uint32_t);
  uint32_t value;
};

void load_failed(const char *operation, error_code err) {
  QZ_WARN(DEBUG_PHONE, "Failed to load connection settings: %s = %p{error}", operation,
          static_cast<const void *>(&err));
}

// Reads the stored text into the record; false after logging why not.
bool parse_stored(kv_store_op *op) {
  error_code err = kv_store_op_status(op);
  if (err != ERROR_SUCCESS) {
    load_failed("kv_store_op_status", err);
    return false;
  }
  const char *text = nullptr;
  err = kv_store_op_text(op, &text);
  if (err == ERROR_SUCCESS && !text) err = ERROR_NOT_FOUND;
  if (err != ERROR_SUCCESS) {
    load_failed("kv_store_op_text", err);
    return false;
  }
  arbitree tree;
  err = arbitree_init_dynamic(&tree, 4096);
  if (err == ERROR_SUCCESS) err = arbitree_from_json(&tree, text);
  if (err != ERROR_SUCCESS) {
    load_failed("arbitree_from_json", err);
    arbitree_destroy(&tree);
    return false;
  }
  // Decodes straight into the live record. After a failure loaded() does not set valid, so this
  // record does not lead to a fast sign-in.
  err = phone_json_to_settings_connection(arbitree_get_root(&tree), &record);
  arbitree_destroy(&tree);
  if (err != ERROR_SUCCESS) {
    load_failed("phone_json_to_settings_connection", err);
    return false;
  }
  return true;
}

void loaded(kv_store_op *op, void *) {
  if (parse_stored(op)) {
    valid = true;
    // What was read is what is stored, so a sign-in that changes nothing causes no write.
    connection_cache_mark_saved();
    QZ_DEBUG(DEBUG_PHONE, "Loaded cached connection settings");
  }
  // Cleared before the message is posted, because networking_configured() ignores it while loading
  // is set.
  loading = false;
  // The networking step was ignored while the record loaded.
  if (networking_is_configured()) ploop_message_post_i(PMSG_NETWORKING_CONFIGURED_STATE, 1);
}

void save() {
  connection_cache_mark_saved();
  // The two static buffers keep 8096 bytes each off the stack; in return, save() must not be
  // entered twice at once.
  alignas(16) static uint8_t arena[JSON_SIZE];
  static char text[JSON_SIZE];
  arbitree tree;
  error_code err = arbitree_init(&tree, arena, sizeof arena);
  QZ_ASSERT(err == ERROR_SUCCESS, "arbitree_init failed: %p{error}", static_cast<const void *>(&err));
  err = phone_settings_connection_to_json(&record, arbitree_get_root(&tree));
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "Failed to generate JSON for connection settings: %p{error}", static_cast<const void *>(&err));
    return;
  }
  err = arbitree_to_json(arbitree_get_root(&tree), text, sizeof text);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "Failed to generate JSON for connection settings: arbitree_to_json failed: %p{error}",
            static_cast<const void *>(&err));
    return;
  }
  err = kv_store_async_insert_text(model_get_phone()->settings_store, KEY, text, nullptr, nullptr);
  QZ_ASSERT(err == ERROR_SUCCESS, "kv_store_async_insert_text failed: %p{error}", static_cast<const void *>(&err));
}

void removed(kv_store_op *, void *argument) {
  auto *pending = static_cast<removal *>(argument);
  if (pending->callback) pending->callback(pending->value);
  small_free(pending);
}

}  // namespace

void connection_cache_load() {
  kv_store_async *store = model_get_phone()->settings_store;
  // Without a store, loading stays false, so networking is not held up waiting for a read.
  error_code err = store ? kv_store_async_get_text(store, KEY, loaded, nullptr) : ERROR_NOT_INITIALISED;
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "Error queueing async load of connection settings: %p{error}",
            static_cast<const void *>(&err));
    return;
  }
  // Set after queueing, which relies on loaded() being called later from the loop; a call from
  // inside the get would leave loading stuck at true.
  loading = true;
}

bool connection_cache_loading() { return loading; }
bool connection_cache_valid() { return valid; }
settings_connection *connection_cache_record() { return &record; }

void connection_cache_mark_saved() { saved = record; }

void connection_cache_signed_in(bool store) {
  valid = true;
  // Compares raw bytes, so the setters must leave no stale bytes in unused array space.
  if (store && memcmp(&record, &saved, sizeof record) != 0) save();
}

void connection_cache_clear() {
  memset(&record, 0, sizeof record);
  memset(&saved, 0, sizeof saved);
  valid = false;
  loading = false;
}

void controller_connection_invalidate_fast_sign_in_with_callback(void (*callback)(uint32_t), uint32_t value) {
  // With nothing valid to drop, the callback runs before this function returns; otherwise it runs
  // later from removed(). Callers must cope with both.
  if (!valid) {
    if (callback) callback(value);
    return;
  }
  memset(&saved, 0, sizeof saved);
  // Takes effect at once, so a profile chosen before the removal ends already avoids the cached
  // data.
  valid = false;
  auto *pending = static_cast<removal *>(small_alloc(sizeof(removal)));
  QZ_ASSERT(pending, "No memory to drop the connection settings");
  *pending = {callback, value};
  error_code err = kv_store_async_remove(model_get_phone()->settings_store, KEY, removed, pending);
  QZ_ASSERT(err == ERROR_SUCCESS, "kv_store_async_remove failed: %p{error}", static_cast<const void *>(&err));
}

void controller_connection_invalidate_fast_sign_in() {
  controller_connection_invalidate_fast_sign_in_with_callback(nullptr, 0);
}

const settings_connection *controller_connection_cached_record(bool *is_valid) {
  if (is_valid) *is_valid = valid;
  return &record;
}

// Changes memory only; the values can reach the store once signalling has connected.
void controller_connection_cache_upgrade_server_results(const qz_sock_addr *pbx, uint32_t evsip_major,
                                                        uint32_t evsip_minor, uint32_t fw_version,
                                                        uint32_t fw_revision) {
  record.pbx_addr = *pbx;
  record.evsip_major = evsip_major;
  record.evsip_minor = evsip_minor;
  record.fw_version = fw_version;
  record.fw_revision = fw_revision;
}

void controller_connection_cache_provisioning_server_results(const qz_sock_addr *stbc_addrs, uint32_t count,
                                                             const tunnel_selector *selector,
                                                             int64_t keepalive_interval, uint32_t tos) {
  // Clears the unused slots as well, so a shorter list leaves no old address behind: a count of 1
  // fills slot 0 and leaves the others clear.
  for (qz_sock_addr &slot : record.stbc_addrs) qz_sock_addr_clear(&slot);
  if (count > SETTINGS_CONNECTION_STBC_ADDRS) count = SETTINGS_CONNECTION_STBC_ADDRS;
  for (uint32_t i = 0; i < count; i++) record.stbc_addrs[i] = stbc_addrs[i];
  record.stbc_addrs_length = count;
  record.selector = *selector;
  record.tunnel_keepalive_interval = keepalive_interval;
  record.tunnel_tos = tos;
  QZ_DEBUG(DEBUG_PHONE, "Cached provisioning results: %u STBC addresses (first %p{qz_sock_addr:ip}), %d transports, "
           "keepalive %lld, TOS %u", count, static_cast<const void *>(&record.stbc_addrs[0]),
           static_cast<int>(selector->count), static_cast<long long>(keepalive_interval), tos);
}

void controller_connection_cache_log_server_url(const char *text) {
  // Zeroing the whole field removes the tail of a longer old URL, which the byte comparison would
  // see, and guarantees the terminator, since at most size minus 1 characters are copied. Null
  // leaves the URL empty.
  memset(record.log_server_url, 0, sizeof record.log_server_url);
  if (text) strncpy(record.log_server_url, text, sizeof record.log_server_url - 1);
}
