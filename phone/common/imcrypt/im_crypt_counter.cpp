#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/datastore/kv_store_async.h"

// The message counter in reserved blocks (see im_crypt.h). Phone loop only.

namespace {

struct counter_state {
  kv_store_async *store;
  uint32_t generation;  // completions of an earlier start are ignored
  bool loaded;
  bool writing;
  uint64_t next;   // next counter to hand out
  uint64_t limit;  // first counter not covered by a stored mark
  void (*on_ready)(void *);
  void *on_ready_user;
};

counter_state state;

void *token() { return reinterpret_cast<void *>(static_cast<uintptr_t>(state.generation)); }

bool current(void *argument) {
  return reinterpret_cast<uintptr_t>(argument) == static_cast<uintptr_t>(state.generation) && state.store;
}

void reserve(uint64_t mark);

void reserved(kv_store_op *op, void *argument) {
  if (!current(argument)) return;
  state.writing = false;
  if (kv_store_op_status(op) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Could not store the message counter mark: %p{error}", &op->status);
    return;
  }
  bool was_ready = im_crypt_counter_ready();
  if (static_cast<uint64_t>(op->integer) > state.limit) state.limit = static_cast<uint64_t>(op->integer);
  QZ_DEBUG(DEBUG_IM, "Message counters reserved up to %llu", static_cast<unsigned long long>(state.limit));
  if (!was_ready && im_crypt_counter_ready() && state.on_ready) state.on_ready(state.on_ready_user);
}

void reserve(uint64_t mark) {
  state.writing = true;
  error_code err = kv_store_async_insert_int(state.store, IM_CRYPT_COUNTER_KEY, static_cast<int64_t>(mark), reserved,
                                             token());
  if (err != ERROR_SUCCESS) {
    state.writing = false;
    QZ_WARN(DEBUG_IM, "Could not queue the message counter mark: %p{error}", &err);
  }
}

void loaded(kv_store_op *op, void *argument) {
  if (!current(argument)) return;
  int64_t stored = 0;
  error_code err = kv_store_op_int(op, &stored);
  // A fresh store starts at 1; a stored mark is where the last run's
  // reservation ended, so nothing below it is used again.
  state.next = err == ERROR_SUCCESS && stored > 1 ? static_cast<uint64_t>(stored) : 1;
  if (err != ERROR_SUCCESS && err != ERROR_NOT_FOUND)
    QZ_WARN(DEBUG_IM, "Reading the message counter mark failed: %p{error}", &err);
  state.limit = state.next;
  state.loaded = true;
  reserve(state.next + IM_CRYPT_COUNTER_BLOCK);
}

}  // namespace

error_code im_crypt_counter_start(kv_store_async *store) {
  auto on_ready = state.on_ready;
  void *on_ready_user = state.on_ready_user;
  im_crypt_counter_stop();
  im_crypt_counter_on_ready(on_ready, on_ready_user);
  if (!store) return ERROR_INVALID_ARGUMENT;
  state.store = store;
  error_code err = kv_store_async_get_int(store, IM_CRYPT_COUNTER_KEY, loaded, token());
  if (err != ERROR_SUCCESS) state.store = nullptr;
  return err;
}

void im_crypt_counter_stop() {
  uint32_t generation = state.generation + 1;
  state = counter_state{};
  state.generation = generation;
}

bool im_crypt_counter_ready() { return state.loaded && state.next < state.limit; }

void im_crypt_counter_on_ready(void (*callback)(void *user), void *user) {
  state.on_ready = callback;
  state.on_ready_user = user;
}

error_code im_crypt_next_iv(const im_subscription_data *subscription, im_crypt_iv *out) {
  if (!subscription || !subscription->has_nonce) {
    QZ_WARN(DEBUG_IM, "No encryption nonce for this conversation yet; the message waits");
    return ERROR_INVALID_ARGUMENT;
  }
  if (!im_crypt_counter_ready()) {
    QZ_WARN(DEBUG_IM, "No message counter reserved yet; the message waits");
    return ERROR_NO_DATA_YET;
  }
  uint32_t counter = static_cast<uint32_t>(state.next++);
  if (!state.writing && state.limit - state.next <= IM_CRYPT_COUNTER_BLOCK / 2)
    reserve(state.limit + IM_CRYPT_COUNTER_BLOCK);
  uint64_t nonce = subscription->nonce;
  for (int i = 0; i < 8; i++) out->iv[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  out->iv[8] = static_cast<uint8_t>(counter >> 24);
  out->iv[9] = static_cast<uint8_t>(counter >> 16);
  out->iv[10] = static_cast<uint8_t>(counter >> 8);
  out->iv[11] = static_cast<uint8_t>(counter);
  for (int i = 12; i < 16; i++) out->iv[i] = 0;
  out->counter = counter;
  return ERROR_SUCCESS;
}
