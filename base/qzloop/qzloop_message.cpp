/*
 * Delivers posted messages to listeners found in an open-addressed hash table. A post copies the
 * message into a node from a fixed pool and queues it; the loop later hands the node to dispatch,
 * which walks the probe path of the id, calls the matching listeners and then the completion.
 * Posting takes a lock, but the listener table has none, so listening, unlistening and dispatch
 * belong on one thread.
 */
#include "base/qzloop/qzloop_message.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

namespace {

// Must stay a power of two, since the size minus one serves as the index mask. The cap of half,
// 512 listeners, guarantees that the slot search in qzloop_message_listen ends.
constexpr uint64_t TABLE_SIZE = 1024;
constexpr uint64_t MAX_LISTENERS = TABLE_SIZE / 2;

// Zero, so clearing the table with memset makes each entry empty.
const qzloop_message_callback EMPTY = nullptr;
const auto REMOVED = reinterpret_cast<qzloop_message_callback>(uintptr_t(1));

// Each step is reversible, so different ids never share a full hash, though they can share a slot
// once masked.
uint32_t id_hash(uint32_t h) {
  h ^= h >> 16;
  h *= 0x45d9f3b;
  h ^= h >> 16;
  h *= 0x45d9f3b;
  h ^= h >> 16;
  return h;
}

bool holds_listener(const qzloop_message_listener &e) { return e.callback != EMPTY && e.callback != REMOVED; }

// Removed entries are kept only where a live listener's probe path crosses
// them; the rest become empty again, so walks stay short. Live entries keep
// their slots, which callers hold.
void rebuild_removed(qzloop_message_queue *q) {
  // A listener whose hash starts at slot 10 but who sits in 12 needs 10 and 11 non-empty, or a
  // walk would stop before reaching it. This pass empties all removed entries; the next one marks
  // those on such paths again.
  for (uint64_t i = 0; i < q->table_size; i++)
    if (q->table[i].callback == REMOVED) q->table[i].callback = EMPTY;
  for (uint64_t i = 0; i < q->table_size; i++) {
    if (!holds_listener(q->table[i])) continue;
    for (uint32_t j = q->table[i].hash & q->mask; j != i; j = (j + 1) & q->mask)
      if (q->table[j].callback == EMPTY) q->table[j].callback = REMOVED;
  }
}

void dispatch(void *item, void *arg) {
  auto *q = static_cast<qzloop_message_queue *>(arg);
  qzloop_message *m = &static_cast<qzloop_message_node *>(item)->message;
  uint32_t h = id_hash(m->id);
  uint32_t i = h & q->mask;
  // Bounded: a table without an empty entry is walked once.
  for (uint64_t n = 0; n < q->table_size && q->table[i].callback != EMPTY; n++, i = (i + 1) & q->mask) {
    qzloop_message_listener &e = q->table[i];
    // A callback may unlisten its own slot: the entry is not read again after the call, and paths
    // to live listeners stay unbroken.
    if (holds_listener(e) && e.hash == h && e.id == m->id) e.callback(m, e.arg);
  }
  if (m->completion) m->completion(m);
}

}  // namespace

error_code qzloop_message_queue_create(qzloop *loop, int capacity, int max_per_wakeup, qzloop_message_queue *q) {
  memset(static_cast<void *>(q), 0, sizeof(*q));
  q->table_size = TABLE_SIZE;
  q->mask = TABLE_SIZE - 1;
  q->loop = loop;
  if (capacity <= 0) return ERROR_INVALID_ARGUMENT;
  q->table = static_cast<qzloop_message_listener *>(small_alloc(sizeof(qzloop_message_listener) * TABLE_SIZE));
  size_t bytes = sizeof(qzloop_message_node) * static_cast<size_t>(capacity);
  q->storage = static_cast<qzloop_message_node *>(small_alloc(bytes));
  if (!q->table || !q->storage) {
    small_free(q->table);
    small_free(q->storage);
    memset(static_cast<void *>(q), 0, sizeof(*q));
    return ERROR_OUT_OF_MEMORY;
  }
  memset(static_cast<void *>(q->table), 0, sizeof(qzloop_message_listener) * TABLE_SIZE);
  ts_queue_init(&q->queue, q->storage, sizeof(qzloop_message_node), bytes);
  error_code err = qzloop_queue_register(loop, &q->queue, max_per_wakeup, dispatch, q, &q->registration);
  if (err) {
    ts_queue_destroy(&q->queue);
    small_free(q->table);
    small_free(q->storage);
    memset(static_cast<void *>(q), 0, sizeof(*q));
    return err;
  }
  return ERROR_SUCCESS;
}

error_code qzloop_message_queue_destroy(qzloop_message_queue *q) {
  // Unregistering comes first, so that the loop stops draining into dispatch before the table and
  // nodes are freed.
  error_code err = qzloop_queue_unregister(q->loop, &q->registration);
  if (err) QZ_WARN(DEBUG_BASE, "qzloop_unregister_queue: %p{error}", static_cast<const void *>(&err));
  ts_queue_destroy(&q->queue);
  small_free(q->storage);
  small_free(q->table);
  memset(static_cast<void *>(q), 0, sizeof(*q));
  return ERROR_SUCCESS;
}

error_code qzloop_message_listen(qzloop_message_queue *q, uint32_t id, qzloop_message_callback callback, void *arg,
                                 int *slot) {
  if (q->listeners >= MAX_LISTENERS) return ERROR_OUT_OF_MEMORY;
  if (!callback) return ERROR_INVALID_ARGUMENT;
  uint32_t h = id_hash(id);
  uint32_t i = h & q->mask;
  while (holds_listener(q->table[i])) i = (i + 1) & q->mask;
  q->table[i] = qzloop_message_listener{h, id, callback, arg};
  q->listeners++;
  if (slot) *slot = static_cast<int>(i);
  return ERROR_SUCCESS;
}

// The slot number may go to a later listener, so the caller must forget it after this call.
error_code qzloop_message_unlisten(qzloop_message_queue *q, int slot) {
  if (slot < 0 || static_cast<uint64_t>(slot) >= q->table_size || !holds_listener(q->table[slot]))
    return ERROR_INVALID_ARGUMENT;
  q->table[slot] = qzloop_message_listener{0, 0, REMOVED, nullptr};
  q->listeners--;
  rebuild_removed(q);
  return ERROR_SUCCESS;
}

error_code qzloop_message_post(qzloop_message_queue *q, const qzloop_message *message) {
  os_cond_obtain(&q->queue.pool_cond);
  auto *node = static_cast<qzloop_message_node *>(freelist_alloc_i(&q->queue.pool));
  os_cond_release(&q->queue.pool_cond);
  // An exhausted pool fails at once; the post does not wait for a node.
  if (!node) return ERROR_OUT_OF_MEMORY;
  node->message = *message;
  ts_queue_push_i(&q->queue, node);
  return ERROR_SUCCESS;
}
